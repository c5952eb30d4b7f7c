// Small helpers of the causal-layer tests: a fresh in-memory store, raw
// statements and row counts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corelib/store/decisions.h"
#include "corelib/store/store.h"
#include "corelib/util/clock.h"

namespace qv::testing_causal {

// Each call gives a separate store, moved out to the caller, who owns it.
inline store::CausalStore open_mem() {
    auto s = store::CausalStore::open_in_memory();
    if (!s.ok()) ADD_FAILURE() << s.error().to_string();
    return std::move(s).value();
}

// Returns void because the ASSERT macros need it. A failure ends this helper, not the calling
// test.
inline void exec(const store::CausalStore& s, std::string_view sql) {
    auto pc = s.conn();
    ASSERT_TRUE(pc.ok()) << pc.error().to_string();
    auto st = (*pc)->exec(sql);
    ASSERT_TRUE(st.ok()) << st.error().to_string() << " in " << sql;
}

// A failed query marks the test as failed and gives -1, which no row count can equal.
inline int64_t scalar(const store::CausalStore& s, std::string_view sql) {
    auto pc = s.conn();
    if (!pc.ok()) return -1;
    auto v = (*pc)->query_int64(sql);
    if (!v.ok()) {
        ADD_FAILURE() << v.error().to_string() << " in " << sql;
        return -1;
    }
    return *v;
}

inline int64_t rows(const store::CausalStore& s, std::string_view table) {
    // A table name cannot be bound as a parameter, so it is pasted into the SQL and must be a
    // valid identifier as it stands.
    return scalar(s, "SELECT COUNT(*) FROM " + std::string(table));
}

// Records one decision; fails the test on error.
inline store::RecordedDecision record(const store::CausalStore& s, store::DecisionRecord rec) {
    auto r = store::record_decision_full(s, rec);
    if (!r.ok()) {
        ADD_FAILURE() << r.error().to_string();
        // The test is already marked as failed here; the empty record only lets the caller run on.
        return {};
    }
    return *r;
}

inline store::DecisionRecord decision(std::string d, std::string o, std::optional<std::string> polarity = std::nullopt,
                                      std::optional<std::string> tag = std::nullopt, double confidence = 0.5) {
    store::DecisionRecord r;
    r.decision = std::move(d);
    r.outcome = std::move(o);
    r.relation = "caused";
    r.task_tag = std::move(tag);
    r.confidence = confidence;
    // A constant time keeps results independent of the clock; tests that need another order of
    // events change it in the returned record.
    r.event_time = 1700000000;
    r.outcome_polarity = std::move(polarity);
    return r;
}

// Fixes the clock for the life of the guard.
struct FixedNow {
    explicit FixedNow(int64_t t) { clock::set_now_for_tests(t); }
    // Resets the clock instead of putting back an earlier fixed time, so guards should not be
    // nested.
    ~FixedNow() { clock::reset_now(); }
};

}  // namespace qv::testing_causal
