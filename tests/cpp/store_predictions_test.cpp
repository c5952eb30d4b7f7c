/*
 * Fills a fresh store with rows for each test, then checks what the prediction and fork readers
 * make of them. Prediction rows go in through raw SQL, so a test can set up NULL or empty columns
 * directly, while the decisions behind a fork go through `record`. Expected values follow from the
 * inserted rows, so changing one insert means recounting the assertions after it.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "corelib/store/predictions.h"
#include "tests/cpp/decision_util.h"

namespace {

using namespace qv;
using namespace qv::testing_causal;
using store::PredictionTally;

// (method, task_tag SQL, resolved_at SQL, correct SQL)
void add_prediction(const store::CausalStore& s, const char* method, const char* tag, const char* resolved,
                    const char* correct, int64_t created_at = 1) {
    // The tag, resolved and correct arguments are spliced in as SQL, so text must bring its own
    // quotes ("'deploy'") and NULL stays bare; `method` is quoted here.
    exec(s, fmt::format("INSERT INTO pending_predictions (created_at, option_a, option_b, task_tag, verdict, method,"
                        " confidence, resolved_at, correct) VALUES ({}, 'a', 'b', {}, 'prefer_a', '{}', 0.7, {}, {})",
                        created_at, tag, method, resolved, correct));
}

TEST(StorePredictions, StatsTallyByMethodAndTask) {
    auto s = open_mem();
    auto empty = store::prediction_stats(s);
    ASSERT_TRUE(empty.ok()) << empty.error().to_string();
    // A store without predictions gives zeros and empty maps, not an error.
    EXPECT_EQ(empty->pending, 0);
    EXPECT_TRUE(empty->by_method.empty() && empty->by_task.empty());

    add_prediction(s, "forks", "NULL", "10", "1");
    // An empty tag and a NULL one both count under "(none)".
    add_prediction(s, "forks", "''", "10", "0");
    add_prediction(s, "forks", "'deploy'", "10", "NULL");
    add_prediction(s, "forks", "'deploy'", "10", "1");
    add_prediction(s, "Forks", "'deploy'", "10", "1");  // another method key
    add_prediction(s, "graph", "NULL", "NULL", "1");    // open: pending only, whatever correct holds
    add_prediction(s, "graph", "'deploy'", "NULL", "NULL");

    auto st = store::prediction_stats(s);
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_EQ(st->pending, 2);
    EXPECT_EQ(st->resolved, 5);
    EXPECT_EQ(st->correct, 3);
    EXPECT_EQ(st->ambiguous, 1);
    // The four resolved "forks" rows hold correct = 1, 0, NULL, 1, hence {4, 2, 1}: resolved,
    // correct, ambiguous. "graph" has only open rows and so gets no entry.
    const std::map<std::string, PredictionTally> by_method = {{"forks", {4, 2, 1}}, {"Forks", {1, 1, 0}}};
    const std::map<std::string, PredictionTally> by_task = {{"(none)", {2, 1, 0}}, {"deploy", {3, 2, 1}}};
    EXPECT_EQ(st->by_method, by_method);
    EXPECT_EQ(st->by_task, by_task);
}

TEST(StorePredictions, PendingListAndForkReader) {
    auto s = open_mem();
    add_prediction(s, "m1", "NULL", "NULL", "NULL", 5);
    add_prediction(s, "m2", "'t'", "NULL", "NULL", 7);
    add_prediction(s, "m3", "'t'", "NULL", "NULL", 7);
    add_prediction(s, "m4", "'t'", "9", "1", 9);  // resolved: not listed
    auto pending = store::pending_predictions(s, 10);
    ASSERT_TRUE(pending.ok()) << pending.error().to_string();
    std::vector<std::string> methods;
    for (const auto& p : *pending) methods.push_back(p.method);
    // Newest first; m2 and m3 share created_at 7, and the later insert leads.
    EXPECT_EQ(methods, (std::vector<std::string>{"m3", "m2", "m1"}));
    // The last entry is m1, whose NULL tag reads back as an empty string.
    EXPECT_EQ(pending->back().task_tag, "");
    EXPECT_EQ(store::pending_predictions(s, 1)->size(), 1u);

    auto a = decision("use a queue", "smooth", "positive", "ingest");
    a.context = "burst traffic";
    auto b = decision("use a cache", "stale reads", "negative", "ingest");
    b.context = "burst traffic";
    const auto ea = record(s, a);
    const auto eb = record(s, b);
    auto forks = store::live_decision_forks(s, 10);
    ASSERT_TRUE(forks.ok()) << forks.error().to_string();
    // The two decisions share task and context but have opposite polarities, and together give one
    // fork, with the first recorded as side a.
    ASSERT_EQ(forks->size(), 1u);
    const auto& f = (*forks)[0];
    EXPECT_EQ(f.edge_id_a, ea.edge_id);
    EXPECT_EQ(f.edge_id_b, eb.edge_id);
    EXPECT_EQ(f.decision_a, "use a queue");
    EXPECT_EQ(f.outcome_b, "stale reads");
    EXPECT_EQ(f.outcome_polarity_a, std::optional<std::string>("positive"));
    // The literal is split because a hex escape takes every hex digit after it: unsplit, the "b"
    // of "burst" would join \x1f.
    EXPECT_EQ(f.context_fingerprint, std::string("ingest\x1f"
                                                 "burst traffic"));

    // A fork whose edge a lost its fingerprint cannot be read.
    exec(s, fmt::format("UPDATE causal_edges SET context_fingerprint = NULL WHERE id = {}", ea.edge_id));
    // The unreadable fork fails the whole call instead of being left out of the list.
    EXPECT_FALSE(store::live_decision_forks(s, 10).ok());
}

}  // namespace
