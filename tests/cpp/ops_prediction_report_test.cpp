/*
 * Checks the full text of prediction_report as a ledger grows from empty, to resolved rows without
 * a judgement, to a mix of judged, ambiguous and open rows. Rows are inserted directly by SQL, so
 * no decision has to be recorded to resolve them. The stages share one store and build on each
 * other, so the counts and ids expected later depend on the earlier inserts.
 */
#include <gtest/gtest.h>

#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "tests/cpp/graph_rows_util.h"

using namespace qv;
using namespace qv::testing_graph;
using memory::ops::prediction_report;

namespace {

// One prediction row; `correct` is an SQL literal ("1", "0" or "NULL"), an
// absent `resolved_at` leaves it open.
void predict(const store::CausalStore& s, int64_t created_at, const std::string& a, const std::string& b,
             std::optional<std::string> tag, const std::string& method, std::optional<int64_t> resolved_at,
             const std::string& correct = "NULL") {
    // Verdict and confidence are the same for each row; the report text checked below shows
    // neither.
    exec(s,
         "INSERT INTO pending_predictions (created_at, option_a, option_b, task_tag, verdict, method, confidence, "
         "resolved_at, correct) VALUES (" +
             std::to_string(created_at) + ", " + quote(a) + ", " + quote(b) + ", " + opt_sql(tag) + ", 'prefer_a', " +
             quote(method) + ", 0.6, " + opt_sql(resolved_at) + ", " + correct + ")");
}

}  // namespace

TEST(OpsPredictionReport, AccuracyAmbiguityAndOpenPredictions) {
    auto mem = memory::Memory::open_in_memory("core");
    ASSERT_TRUE(mem.ok());
    auto m = *mem;
    const auto& s = m->store();
    EXPECT_EQ(prediction_report(m),
              "📐 Prediction ledger is empty — counterfactual_query logs a prediction every time it issues a "
              "verdict; predictions resolve automatically when either option is later recorded.");

    // Two resolved, both ambiguous: no judged prediction yet.
    predict(s, 1, "a", "b", "ops", "contrast", 5);
    predict(s, 2, "a", "b", "ops", "contrast", 6);
    // A resolved row whose correct is NULL counts as ambiguous and stays out of the accuracy. With
    // nothing judged the ratio is 0/0, which is reported as 0% with a note.
    EXPECT_EQ(prediction_report(m),
              "📐 Prediction ledger: 2 resolved / 0 pending\n"
              "   accuracy 0/0 (0%, no judged predictions yet), 2 ambiguous excluded\n"
              "   method=contrast: 0/0 correct (2 ambiguous)\n"
              "   task_tag=ops: 0/0 correct (2 ambiguous)\n");

    // One right, one wrong, untagged; and six open ones (five shown, newest first, ties by id).
    predict(s, 3, "a", "b", std::nullopt, "graph", 7, "1");
    predict(s, 4, "a", "b", std::nullopt, "graph", 8, "0");
    // These rows get ids 5 to 10. Options 0 and 1 share time 100, and options 2 to 5 get 52 to 55.
    // Newest first, with the higher id winning a tie, gives #6, #5, #10, #9, #8, and #7 is dropped
    // as the sixth.
    for (int i = 0; i < 6; ++i) {
        predict(s, i < 2 ? 100 : 50 + i, "option " + std::to_string(i) + " " + std::string(45, 'y'), "keep",
                std::nullopt, "contrast", std::nullopt);
    }
    // "option N " takes 9 characters, so 30 of the 45 y's remain and the ellipsis brings the label
    // to 40.
    const std::string cut = std::string(39 - 9, 'y') + "…";
    // Open rows count only as pending: the contrast line still shows just its two ambiguous rows.
    // Group lines are sorted by name, and a missing tag is grouped as (none).
    EXPECT_EQ(prediction_report(m),
              "📐 Prediction ledger: 4 resolved / 6 pending\n"
              "   accuracy 1/2 (50%), 2 ambiguous excluded\n"
              "   method=contrast: 0/0 correct (2 ambiguous)\n"
              "   method=graph: 1/2 correct (0 ambiguous)\n"
              "   task_tag=(none): 1/2 correct (0 ambiguous)\n"
              "   task_tag=ops: 0/0 correct (2 ambiguous)\n"
              "   pending #6 \"option 1 " +
                  cut +
                  "\" vs \"keep\" ((none), contrast)\n"
                  "   pending #5 \"option 0 " +
                  cut +
                  "\" vs \"keep\" ((none), contrast)\n"
                  "   pending #10 \"option 5 " +
                  cut +
                  "\" vs \"keep\" ((none), contrast)\n"
                  "   pending #9 \"option 4 " +
                  cut +
                  "\" vs \"keep\" ((none), contrast)\n"
                  "   pending #8 \"option 3 " +
                  cut + "\" vs \"keep\" ((none), contrast)\n");
}
