// Running the benchmark commands in tests: the command line on captured
// streams, a scratch working directory for the reports they write, and a
// model endpoint pointed at the fake.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "corelib/util/clock.h"
#include "tests/cpp/cli_run_util.h"
#include "tests/cpp/support/fake_server.h"
#include "tests/cpp/support/scoped_env.h"
#include "tests/cpp/support/temp_dir.h"

namespace qv::testing_bench {

using Run = testing_cli::CliRun;
using testing_cli::run_cli;

// A fresh directory made the working directory for the scope (reports land
// there, never in the repository); the old one is restored and the
// directory removed at the end.
class TempCwd {
public:
    TempCwd() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
    ~TempCwd() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
    }
    TempCwd(const TempCwd&) = delete;
    TempCwd& operator=(const TempCwd&) = delete;
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    std::filesystem::path old_;
    qv::testing::TempDir dir_{"qv-bench-"};  // removed after the old directory is restored
};

// Fixes the clock for the scope: report names and timestamps are known.
struct FixedNow {
    explicit FixedNow(int64_t secs) { clock::set_now_for_tests(secs); }
    ~FixedNow() { clock::reset_now(); }
};

// Model settings isolated from the machine and pointed at `base_url` with
// the model name "m".
class FakeModel {
public:
    explicit FakeModel(const std::string& base_url) {
        iso_.set("QUORVEL_LLM_API", base_url);
        iso_.set("QUORVEL_LLM_KEY", "sk-test");
        iso_.set("QUORVEL_LLM_MODEL", "m");
    }

private:
    testing::IsolatedSettings iso_;
};

}  // namespace qv::testing_bench
