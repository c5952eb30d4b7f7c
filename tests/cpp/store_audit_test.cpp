/*
 * These tests cover the audit log of recalls: writing a row, listing rows newest first, turning a
 * row into JSON, and pruning by age and by count. Well-formed rows go through the store's own
 * insert, while odd column values are planted with raw SQL to see how the reader treats them. Text
 * that is not valid JSON reads as null, but a column of the wrong type fails the whole listing.
 * Pruning takes the current time as an argument, so the age limit can be tested to the second.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "corelib/store/audit.h"
#include "corelib/util/json.h"
#include "tests/cpp/store_rows_util.h"

namespace {

using namespace qv;
using namespace qv::testing_rows;

store::RecallAuditWrite write(int64_t created_at, std::string query) {
    store::RecallAuditWrite w;
    w.created_at = created_at;
    w.query = std::move(query);
    w.server = "core";
    w.mode = "spread";
    w.seeds_json = R"([{"id":"d1","source":"bm25"}])";
    w.activated_nodes = 4;
    w.max_hop = 2;
    w.results_json = R"([{"explain":"[seed]","key":"fact:1"}])";
    w.latency_ms = 1.5;
    w.result_count = 1;
    return w;
}

// Takes a connection from the store for this one insert and returns the new row's id, or -1 on
// failure.
int64_t insert(const store::CausalStore& s, const store::RecallAuditWrite& w) {
    auto pc = s.conn();
    if (!pc.ok()) return -1;
    auto id = store::insert_recall_audit(pc->conn(), w);
    if (!id.ok()) {
        ADD_FAILURE() << id.error().to_string();
        return -1;
    }
    return *id;
}

TEST(StoreAudit, JsonFormHasSortedKeys) {
    auto s = open_mem();
    auto w = write(1700000000, "why \"slow\"?");
    w.task_tag = "perf";
    insert(s, w);
    auto rows = store::recent_recalls(s, 10);
    ASSERT_TRUE(rows.ok()) << rows.error().to_string();
    ASSERT_EQ(rows->size(), 1u);
    // The stored seeds and results appear as nested arrays, not as quoted strings, and the first
    // row of a fresh store gets id 1.
    EXPECT_EQ(json::dump((*rows)[0].to_json()),
              R"({"activated_nodes":4,"created_at":1700000000,"id":1,"latency_ms":1.5,"max_hop":2,"mode":"spread",)"
              R"("query":"why \"slow\"?","result_count":1,"results":[{"explain":"[seed]","key":"fact:1"}],)"
              R"("seeds":[{"id":"d1","source":"bm25"}],"server":"core","task_tag":"perf"})");
}

TEST(StoreAudit, RowReading) {
    // The first four values after the name are pasted into the statement as SQL, so text needs its
    // own quotes, while NULL and char(10) are evaluated by SQLite.
    struct Case {
        const char* name;
        // SQL values of task_tag, seeds_json, results_json and latency_ms.
        const char* task_tag;
        const char* seeds;
        const char* results;
        const char* latency;
        // Their JSON form.
        const char* want_task_tag;
        const char* want_seeds;
        const char* want_results;
        const char* want_latency;
    };
    // A value must be JSON as a whole: '[1] x' starts with a valid array yet reads as null, while
    // surrounding blanks and newlines are accepted. Keys are sorted on output, so b,a becomes a,b,
    // and a latency of 12 prints as 12.0.
    const Case cases[] = {
        {"null task tag", "NULL", "'[]'", "'[]'", "2.25", "null", "[]", "[]", "2.25"},
        {"seeds not json", "'t'", "'not json'", "'[1]'", "2.25", "\"t\"", "null", "[1]", "2.25"},
        {"results with trailing text", "'t'", "'[]'", "'[1] x'", "2.25", "\"t\"", "[]", "null", "2.25"},
        {"blanks around json", "'t'", "' {\"b\":1,\"a\":2} '", "char(10) || '[]' || char(10)", "2.25", "\"t\"",
         R"({"a":2,"b":1})", "[]", "2.25"},
        {"integer latency", "'t'", "'[]'", "'[]'", "12", "\"t\"", "[]", "[]", "12.0"},
    };
    for (const auto& c : cases) {
        // A new store for each case keeps the listing to exactly one row.
        auto s = open_mem();
        exec(s, fmt::format("INSERT INTO recall_audit (created_at, query, task_tag, server, mode, seeds_json, "
                            "activated_nodes, max_hop, results_json, latency_ms, result_count) "
                            "VALUES (5, 'q', {}, 'mcp-http', 'bm25', {}, 3, 1, {}, {}, 2)",
                            c.task_tag, c.seeds, c.results, c.latency));
        auto rows = store::recent_recalls(s, 10);
        ASSERT_TRUE(rows.ok()) << c.name << ": " << rows.error().to_string();
        ASSERT_EQ(rows->size(), 1u);
        const auto j = (*rows)[0].to_json();
        EXPECT_EQ(json::dump(j["task_tag"]), c.want_task_tag) << c.name;
        EXPECT_EQ(json::dump(j["seeds"]), c.want_seeds) << c.name;
        EXPECT_EQ(json::dump(j["results"]), c.want_results) << c.name;
        EXPECT_EQ(json::dump(j["latency_ms"]), c.want_latency) << c.name;
        EXPECT_EQ(j["activated_nodes"], 3) << c.name;
        EXPECT_EQ(j["server"], "mcp-http") << c.name;
    }
}

TEST(StoreAudit, ColumnOfTheWrongTypeFailsTheListing) {
    auto s = open_mem();
    insert(s, write(5, "q"));
    // SQLite keeps text that is not a number even in an integer column, so the mismatch only shows
    // when the row is read.
    exec(s, "UPDATE recall_audit SET activated_nodes = 'many'");
    EXPECT_FALSE(store::recent_recalls(s, 10).ok());
}

TEST(StoreAudit, NewestFirstAndPrune) {
    auto s = open_mem();
    const int64_t now = 10'000'000;
    // One second past the age limit; the next row sits exactly on it and is not too old.
    insert(s, write(now - store::kAuditMaxAgeSecs - 1, "too old"));
    insert(s, write(now - store::kAuditMaxAgeSecs, "just kept"));
    {
        auto pc = s.conn();
        ASSERT_TRUE(pc.ok());
        // One transaction around the loop saves a commit for each of the many rows.
        auto txn = sqlite::Transaction::begin(pc->conn());
        ASSERT_TRUE(txn.ok());
        for (int64_t i = 0; i < store::kAuditMaxRows; ++i) {
            ASSERT_TRUE(store::insert_recall_audit(pc->conn(), write(now, fmt::format("q{}", i))).ok());
        }
        ASSERT_TRUE(txn->commit().ok());
    }
    auto newest = store::recent_recalls(s, 2);
    ASSERT_TRUE(newest.ok());
    ASSERT_EQ(newest->size(), 2u);
    // The bulk rows share one created_at, so the order among them has to come from the id: the
    // last one inserted leads.
    EXPECT_EQ((*newest)[0].query, fmt::format("q{}", store::kAuditMaxRows - 1));
    EXPECT_GT((*newest)[0].id, (*newest)[1].id);

    {
        auto pc = s.conn();
        ASSERT_TRUE(pc.ok());
        ASSERT_TRUE(store::prune_recall_audit(pc->conn(), now).ok());
    }
    // Two rows more than the cap were inserted. Age removes 'too old', and the cap then removes
    // 'just kept', the oldest one left.
    EXPECT_EQ(rows(s, "recall_audit"), store::kAuditMaxRows);
    EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM recall_audit WHERE query IN ('too old', 'just kept')"), 0);
    // The lowest remaining id belongs to q0, so the cap took none of the newer rows.
    EXPECT_EQ(scalar(s, "SELECT MIN(query = 'q0') FROM recall_audit WHERE id = (SELECT MIN(id) FROM recall_audit)"), 1);
}

}  // namespace
