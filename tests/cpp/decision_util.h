// Decisions for the causal-layer tests: a decision record, recording it, and
// row counts (with the raw-row helpers of store_rows_util.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corelib/store/decisions.h"
#include "corelib/store/store.h"
#include "corelib/util/clock.h"
#include "tests/cpp/store_rows_util.h"

namespace qv::testing_causal {

using qv::testing_rows::exec;
using qv::testing_rows::open_mem;
using qv::testing_rows::scalar;

inline int64_t rows(const store::CausalStore& s, std::string_view table) {
    return scalar(s, "SELECT COUNT(*) FROM " + std::string(table));
}

// Records one decision; fails the test on error.
inline store::RecordedDecision record(const store::CausalStore& s, store::DecisionRecord rec) {
    auto r = store::record_decision_full(s, rec);
    if (!r.ok()) {
        ADD_FAILURE() << r.error().to_string();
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
    r.event_time = 1700000000;
    r.outcome_polarity = std::move(polarity);
    return r;
}

// Fixes the clock for the life of the guard.
struct FixedNow {
    explicit FixedNow(int64_t t) { clock::set_now_for_tests(t); }
    ~FixedNow() { clock::reset_now(); }
};

}  // namespace qv::testing_causal
