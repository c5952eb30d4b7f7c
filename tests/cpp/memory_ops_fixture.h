// The fixture of the operation tests: a fresh in-memory memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "corelib/memory/memory.h"
#include "corelib/store/store.h"

namespace qv::testing_graph {

// A fresh in-memory memory labelled "core", for the operation tests.
class MemoryOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto mem = memory::Memory::open_in_memory("core");
        ASSERT_TRUE(mem.ok());
        m_ = *mem;
    }
    const store::CausalStore& s() { return m_->store(); }
    // The first column of the first row; -1 (and a failure) on error.
    int64_t scalar(const std::string& sql) {
        auto pc = s().conn();
        EXPECT_TRUE(pc.ok());
        auto v = pc->conn().query_int64(sql);
        EXPECT_TRUE(v.ok());
        return v.ok() ? *v : -1;
    }

    std::shared_ptr<memory::Memory> m_;
};

}  // namespace qv::testing_graph
