/*
 * Checks what a flush of queued co-occurrence pairs leaves in cooccurrence_edges and what it
 * reports back. A new pair starts at weight 0.2 and gains 0.05 for each repeat up to 1.0, while
 * pairs of equal ids or of ids that are no chunk are skipped and counted. The fixture's tests
 * share that setup on a store from open_mem; the label and merge tests open files in temporary
 * directories. Each flush is given the content id read from the store it writes to. The merge test
 * takes plain SQL upserts as its reference and compares whole tables with it.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corelib/sqlite/write_turn.h"
#include "corelib/store/cooccurrence.h"
#include "corelib/store/state_witness.h"
#include "corelib/util/clock.h"
#include "corelib/util/test_steps.h"
#include "corelib/util/work_label.h"
#include "tests/cpp/store_rows_util.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

using namespace qv;
using namespace qv::testing_rows;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Stores chunks c1 to c6 before each test, because a flush writes a pair only if both its ids are
// stored chunks.
struct StoreCooccurrence : ::testing::Test {
    store::CausalStore s = open_mem();
    void SetUp() override {
        for (const char* id : {"c1", "c2", "c3", "c4", "c5", "c6"}) add_chunk(s, id, std::string("text of ") + id);
    }
    // Runs even after a fatal assertion, so a time set by one test doesn't reach the next.
    void TearDown() override { clock::reset_now(); }

    // Weight of a stored pair, or -1 when it has no row.
    double weight(const char* from, const char* to) {
        const std::string w = text_of(
            s, fmt::format("SELECT weight FROM cooccurrence_edges WHERE from_id = '{}' AND to_id = '{}'", from, to));
        return w == "<none>" ? -1.0 : std::stod(w);
    }
};

TEST_F(StoreCooccurrence, Weights) {
    struct Case {
        const char* name;
        double stored;  // weight of (c1, c2) before the flush; < 0: no row
        Pairs pairs;
        double want_c1_c2, want_c2_c1;
        size_t written, skipped;
    };
    const Case cases[] = {
        {"new pair", -1, {{"c1", "c2"}}, 0.2, -1, 1, 0},
        {"queued twice", -1, {{"c1", "c2"}, {"c1", "c2"}}, 0.25, -1, 2, 0},
        {"both directions", -1, {{"c1", "c2"}, {"c2", "c1"}}, 0.2, 0.2, 2, 0},
        {"equal ids", -1, {{"c1", "c1"}}, -1, -1, 0, 1},
        {"near the cap", 0.98, {{"c1", "c2"}}, 1.0, -1, 1, 0},
        {"at the cap", 1.0, {{"c1", "c2"}, {"c1", "c2"}}, 1.0, -1, 2, 0},
    };
    for (const auto& c : cases) {
        exec(s, "DELETE FROM cooccurrence_edges");
        if (c.stored >= 0) {
            // Starts with updated_at 1, so finding 5000 later proves that the flush renewed the
            // time even where the weight was already at the cap.
            exec(s, fmt::format("INSERT INTO cooccurrence_edges (from_id, to_id, weight, updated_at) "
                                "VALUES ('c1', 'c2', {}, 1)",
                                c.stored));
        }
        clock::set_now_for_tests(5000);
        const auto out = store::flush_cooccurrence(s, c.pairs, *store::read_content_id(s));
        EXPECT_FALSE(out.failed) << c.name;
        EXPECT_EQ(out.written, c.written) << c.name;
        EXPECT_EQ(out.skipped, c.skipped) << c.name;
        EXPECT_NEAR(weight("c1", "c2"), c.want_c1_c2, 1e-12) << c.name;
        EXPECT_NEAR(weight("c2", "c1"), c.want_c2_c1, 1e-12) << c.name;
        // With equal ids no row is left, and so no time to check.
        if (c.want_c1_c2 >= 0) {
            EXPECT_EQ(scalar(s, "SELECT updated_at FROM cooccurrence_edges WHERE from_id = 'c1'"), 5000) << c.name;
        }
    }
}

// Graph keys that are no stored chunk are skipped; the other pairs are written.
TEST_F(StoreCooccurrence, NonChunkIdsAreSkipped) {
    const std::vector<const char*> outsiders = {"fact:1", "scope:user", "c99"};
    for (const char* bad : outsiders) {
        exec(s, "DELETE FROM cooccurrence_edges");
        // The outsider stands once as the source and once as the target, with good pairs after
        // each, so a flush that stopped at the first bad pair would fall short of the 4 written.
        const Pairs pairs = {{"c1", "c2"}, {"c2", "c3"}, {bad, "c4"}, {"c4", "c5"}, {"c5", bad}, {"c5", "c6"}};
        const auto out = store::flush_cooccurrence(s, pairs, *store::read_content_id(s));
        EXPECT_FALSE(out.failed) << bad;
        EXPECT_EQ(out.written, 4u) << bad;
        EXPECT_EQ(out.skipped, 2u) << bad;
        EXPECT_EQ(rows(s, "cooccurrence_edges"), 4) << bad;
        for (const auto& [from, to] : Pairs{{"c1", "c2"}, {"c2", "c3"}, {"c4", "c5"}, {"c5", "c6"}}) {
            EXPECT_NEAR(weight(from.c_str(), to.c_str()), 0.2, 1e-12) << bad << " " << from << "->" << to;
        }
    }
}

TEST_F(StoreCooccurrence, OneTransactionPerFlush) {
    // The trigger fails the pair from c4, with two good pairs queued before it. ABORT undoes only
    // the failing statement, so the table ends up empty only if the whole flush is rolled back; a
    // commit per pair would leave rows behind.
    exec(s,
         "CREATE TRIGGER inject BEFORE INSERT ON cooccurrence_edges WHEN NEW.from_id = 'c4' "
         "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    const auto out = store::flush_cooccurrence(s, Pairs{{"c1", "c2"}, {"c2", "c3"}, {"c4", "c5"}, {"c5", "c6"}},
                                               *store::read_content_id(s));
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(rows(s, "cooccurrence_edges"), 0);
}

TEST_F(StoreCooccurrence, EmptyFlushTakesNoConnection) {
    const int64_t edge = add_edge(s, "c1", "c2");
    // Read before the access is queued: a connection checked out afterwards would drain the set,
    // and the count of 1 below would fail whatever the flush did.
    const auto content = *store::read_content_id(s);
    s.queue_access(content, edge);
    const auto out = store::flush_cooccurrence(s, Pairs{}, content);
    EXPECT_EQ(out.written + out.skipped, 0u);
    EXPECT_EQ(s.pending_access_count(), 1u);  // no checkout drained the access set
}

// Writers waiting behind a flush learn what holds them: a flush run with
// no call around it (a Memory's destructor, after its tool's call ended)
// carries a label of its own, and one inside a call keeps the call's name.
TEST(StoreCooccurrenceLabel, AFlushIsNamedWhereNoCallNamesIt) {
    struct Case {
        const char* call;  // the label around the flush; "" none
        const char* holder;
    };
    const Case cases[] = {{"", "flush_cooccurrence"}, {"search_causal", "search_causal"}};
    qv::testing::TempDir dir("qv-cooc-label-");
    auto opened = store::CausalStore::open(dir / "m.db");
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    const store::CausalStore& s = *opened;
    for (const char* id : {"c1", "c2"}) add_chunk(s, id, std::string("text of ") + id);
    for (const auto& c : cases) {
        // The flush waits its turn behind a holder: the label its turn
        // records is the one in force on its thread then.
        auto held = s.conn();
        ASSERT_TRUE(held.ok());
        // Takes the write lock on this thread, which forces the flush on the other thread to wait
        // for its turn.
        ASSERT_TRUE(held->conn().exec("BEGIN IMMEDIATE").ok());
        std::mutex mu;
        std::condition_variable cv;
        std::optional<std::string> label;
        // Each thread has its own copy, and only the flush thread sets it, so the hook ignores
        // steps taken by any other thread.
        static thread_local bool flushing = false;
        steps::set_hook_for_tests([&](std::string_view step) {
            if (!flushing || step != sqlite::kStepTurnWait) return;
            std::lock_guard lock(mu);
            label = std::string(WorkLabel::current());
            cv.notify_all();
        });
        std::thread flush([&] {
            flushing = true;
            // Lives until the thread's function ends, so the label covers the whole flush. For the
            // empty case it stays unset and the flush runs with no label around it.
            std::optional<WorkLabel> call;
            if (*c.call != '\0') call.emplace(c.call);
            const auto out = store::flush_cooccurrence(s, Pairs{{"c1", "c2"}}, *store::read_content_id(s));
            EXPECT_FALSE(out.failed) << c.call;
        });
        {
            std::unique_lock lock(mu);
            // The lock is let go only after the wait was seen; a COMMIT before that could let the
            // flush through without waiting, and no label would be recorded. A timeout isn't fatal
            // here, because returning with the thread still joinable would end the process.
            EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] { return label.has_value(); })) << c.call;
        }
        ASSERT_TRUE(held->conn().exec("COMMIT").ok());
        flush.join();
        // The hook refers to mu, cv and label, so it is removed before they go out of scope, and
        // after the join so that no flush still runs it.
        steps::set_hook_for_tests(nullptr);
        EXPECT_EQ(label.value_or("<no wait>"), c.holder) << c.call;
    }
}

// The upsert of one pair as it stands alone, each in a commit of its own,
// skipping a pair whose id is no stored chunk: what flushing pairs one after
// another leaves.
void upsert_one_by_one(const store::CausalStore& s, const Pairs& pairs, int64_t now) {
    for (const auto& [from, to] : pairs) {
        if (from == to) continue;
        // If either chunk is missing, the SELECT yields no row and nothing is inserted or updated.
        // A conflict updates the row in place, so it keeps the rowid of its first insert. The 0.05
        // is added once per repeat, and such sums can round differently from one multiplied step,
        // which matters for a comparison to the last bit.
        exec(s, fmt::format("INSERT INTO cooccurrence_edges (from_id, to_id, weight, updated_at)\n"
                            "SELECT '{0}', '{1}', 0.2, {2}\n"
                            "WHERE EXISTS (SELECT 1 FROM chunks WHERE id = '{0}') "
                            "AND EXISTS (SELECT 1 FROM chunks WHERE id = '{1}')\n"
                            "ON CONFLICT(from_id, to_id) DO UPDATE SET\n"
                            "    weight = MIN(1.0, weight + 0.05),\n"
                            "    updated_at = excluded.updated_at",
                            from, to, now));
    }
}

// A flush, followed by the witness or not, leaves the rows (rowids, weights
// to the last bit, times) that its pairs upserted one by one leave, though
// it writes a pair queued many times once; a follower is told each pair's
// row as stored, once, in first-written order.
TEST(StoreCooccurrenceMerged, SameRowsAsUpsertsOneByOne) {
    struct Case {
        const char* name;
        std::vector<const char*> before;  // rows present first: "from to weight"
        Pairs pairs;
    };
    const auto times = [](Pairs block, size_t n) {
        Pairs out;
        for (size_t i = 0; i < n; ++i) out.insert(out.end(), block.begin(), block.end());
        return out;
    };
    // Stored weights the flush didn't make are covered too. 7 comes down to MIN(1.0, 7.05) = 1.0.
    // The text abc counts as 0 in SQL arithmetic, so two repeats give 0.05 and then 0.1. -1e300 is
    // too large for 0.05 to change, so it stays as it is after 23 repeats. In that same case a new
    // pair would reach 0.2 + 22 * 0.05 = 1.3 and is held at 1.0.
    const std::vector<Case> cases = {
        {"new pairs", {}, {{"c1", "c2"}, {"c2", "c1"}, {"c3", "c4"}}},
        {"repeats, equal ids and outsiders",
         {},
         {{"c1", "c2"}, {"c1", "c1"}, {"c1", "c2"}, {"fact:1", "c2"}, {"c2", "c99"}, {"c2", "c3"}, {"c1", "c2"}}},
        {"existing rows, at and near the cap",
         {"c1 c2 0.98", "c2 c3 1.0", "c3 c4 0.2", "c4 c1 7"},
         {{"c3", "c4"}, {"c1", "c2"}, {"c2", "c3"}, {"c4", "c1"}, {"c4", "c5"}, {"c1", "c2"}}},
        {"a weight stored as text", {"c1 c2 abc"}, {{"c1", "c2"}, {"c2", "c1"}, {"c1", "c2"}}},
        {"a pair queued past the cap, new and stored",
         {"c2 c3 0.3333333333333333", "c3 c4 -1e300"},
         times({{"c1", "c2"}, {"c2", "c3"}, {"c3", "c4"}, {"c4", "c5"}, {"c4", "c4"}}, 23)},
        {"interleaved repeats keep first-written order",
         {"c5 c1 0.25"},
         times({{"c5", "c4"}, {"c1", "c5"}, {"c5", "c1"}, {"c5", "c4"}, {"c2", "c5"}}, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Three stores with the same starting rows: the reference for the single upserts, one
        // flushed without the witness, one flushed with witness and follower. Equal starts are
        // what make the rowids comparable.
        qv::testing::TempDir one_dir{"qv-cooc-"}, plain_dir{"qv-cooc-"}, followed_dir{"qv-cooc-"};
        auto one = store::CausalStore::open(one_dir.path() / "m.db");
        auto plain = store::CausalStore::open(plain_dir.path() / "m.db");
        auto followed = store::CausalStore::open(followed_dir.path() / "m.db");
        ASSERT_TRUE(one.ok() && plain.ok() && followed.ok());
        for (const auto* s : {&*one, &*plain, &*followed}) {
            for (const char* id : {"c1", "c2", "c3", "c4", "c5"}) add_chunk(*s, id, std::string("text of ") + id);
            for (const char* row : c.before) {
                char from[8], to[8], weight[32];
                // The widths leave room for the terminating zero in each buffer.
                ASSERT_EQ(std::sscanf(row, "%7s %7s %31s", from, to, weight), 3);
                const bool number = std::string(weight) != "abc";
                exec(*s, fmt::format("INSERT INTO cooccurrence_edges (from_id, to_id, weight, updated_at) "
                                     "VALUES ('{}', '{}', {}, 1)",
                                     from, to, number ? weight : "'abc'"));
            }
        }
        // The same time that is passed to the reference upserts; otherwise updated_at would differ
        // between the stores.
        clock::set_now_for_tests(5000);
        upsert_one_by_one(*one, c.pairs, 5000);
        const auto flushed = store::flush_cooccurrence(*plain, c.pairs, *store::read_content_id(*plain));
        // Asked only of this store and before its flush, so that the commit is one the witness
        // follows.
        ASSERT_TRUE(followed->witness()->now());
        std::vector<store::CooccurrenceRow> told;
        // Copies the rows, since they are checked after the call that lent them has returned.
        const auto got = store::flush_cooccurrence(*followed, c.pairs, *store::read_content_id(*followed),
                                                   [&](auto&, auto&, const auto& rows) { told = rows; });
        clock::reset_now();
        ASSERT_FALSE(flushed.failed);
        ASSERT_FALSE(got.failed);
        // Repeats count each time they were queued. The second case has 7 pairs: 4 written, for
        // two rows, and 3 skipped.
        EXPECT_EQ(got.written + got.skipped, c.pairs.size());
        EXPECT_EQ(flushed.written, got.written);
        // quote() prints a number with enough digits to restore it and puts text in quotes, so a
        // change in the last bit or in the stored type shows up.
        const char* dump =
            "SELECT group_concat(rowid || ' ' || from_id || ' ' || to_id || ' ' || quote(weight) || ' ' || updated_at, "
            "'; ') FROM (SELECT rowid, * FROM cooccurrence_edges ORDER BY rowid)";
        EXPECT_EQ(text_of(*plain, dump), text_of(*one, dump));
        EXPECT_EQ(text_of(*followed, dump), text_of(*one, dump));
        // Each pair written once, in first-written order, as now stored.
        for (const auto& r : told) {
            auto pc = followed->conn();
            ASSERT_TRUE(pc.ok());
            auto st =
                pc->conn().prepare("SELECT rowid, weight FROM cooccurrence_edges WHERE from_id = ?1 AND to_id = ?2");
            ASSERT_TRUE(st.ok() && st->bind_all(r.from_id, r.to_id).ok());
            auto row = st->step();
            ASSERT_TRUE(row.ok() && *row);
            EXPECT_EQ(r.rowid, st->column_int64(0));
            // Compared exactly: the weight told must be the stored one, not one worked out
            // separately that merely comes close.
            EXPECT_EQ(r.weight, st->column_double(1)) << r.from_id << "->" << r.to_id;
        }
        // The order expected of the follower: the queued pairs that have a row in the reference
        // store, each at its first place in the queue. In the interleaved case c5 to c1 is
        // expected third, although its row was there first and has the lowest rowid.
        std::vector<std::pair<std::string, std::string>> firsts;
        for (const auto& p : c.pairs) {
            const bool stored = text_of(*one, fmt::format("SELECT 1 FROM cooccurrence_edges WHERE from_id = '{}' "
                                                          "AND to_id = '{}'",
                                                          p.first, p.second)) == "1";
            if (stored && std::find(firsts.begin(), firsts.end(), p) == firsts.end()) firsts.push_back(p);
        }
        // Equal sizes make the indexing below valid, and with the match by position they rule out
        // a pair told twice.
        ASSERT_EQ(told.size(), firsts.size());
        for (size_t i = 0; i < told.size(); ++i) {
            EXPECT_EQ(std::make_pair(told[i].from_id, told[i].to_id), firsts[i]);
            // existed is about the table before the flush, not about the queue: a new pair queued
            // three times still has it false. The space after the second id makes the prefix match
            // whole ids.
            const bool was_there = std::any_of(c.before.begin(), c.before.end(), [&](const char* row) {
                return std::string(row).rfind(told[i].from_id + " " + told[i].to_id + " ", 0) == 0;
            });
            EXPECT_EQ(told[i].existed, was_there) << told[i].from_id << "->" << told[i].to_id;
        }
    }
}

}  // namespace
