// Another program may edit the rows of a memory in place (a text, a tag, a
// validity), committing outside this system's commit feed. A memory that
// keeps copies between calls must answer after such an edit exactly as one
// opened afterwards does.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/retrieval/semantic_edges.h"
#include "corelib/store/edge_keyword_index.h"
#include "corelib/store/facts.h"
#include "corelib/store/refresh_beside.h"
#include "corelib/store/vectors.h"
#include "tests/cpp/decision_util.h"
#include "tests/cpp/graph_rows_util.h"
#include "tests/cpp/plain_write.h"

namespace qv::memory {
namespace {

using ops::MemoryPtr;
using testing_causal::decision;
using testing_causal::FixedNow;
using testing_causal::record;
using testing_graph::exec;
using testing_rows::write_as_another_program;

constexpr int64_t kNow = 1'700'000'000;
const char* const kWords[] = {"redis", "mutex", "deadlock", "cache", "latency", "queue"};

// Twelve decisions over six words, tagged "red" and "web" in turn, and four
// facts; a chunk whose q-value is not a number fails every graph build, so
// that every answer of these memories comes from what they keep for the
// keyword searches and from the rows (a graph's own lag after such edits is
// its rebuild rule's).
void seed(const store::CausalStore& s) {
    for (int i = 0; i < 12; ++i) {
        const std::string n = std::to_string(i);
        record(s, decision(std::string("used ") + kWords[i % 6] + " " + kWords[(i + 1) % 6] + " step" + n,
                           std::string("saw ") + kWords[(i + 2) % 6] + " issue" + n, std::nullopt,
                           i % 2 ? "red" : "web", 0.5 + 0.03 * i));
    }
    for (int i = 0; i < 4; ++i) {
        auto st = store::upsert_fact(s, "key" + std::to_string(i), std::string("value ") + kWords[i] + " fact", "user",
                                     "test", 0.8, {});
        ASSERT_TRUE(st.ok()) << st.error().to_string();
    }
    exec(s, "INSERT INTO chunks (id, text, created_at, q_value) VALUES ('unbuildable', 'x', 1, 'not a number')");
}

// Every keyword-backed answer of `m`, each with what asked for it.
std::vector<std::string> answers(const MemoryPtr& m) {
    std::vector<std::string> out;
    for (const ops::SearchCausalParams& p : std::vector<ops::SearchCausalParams>{
             {.query = "redis issue7"},
             {.query = "cache redis"},
             {.task_tag = "red", .query = "cache redis"},
             {.task_tag = "blue", .query = "cache redis deadlock"},
             {.query = "zebra giraffe"},
             {.query = "cache latency", .explain = true},
         }) {
        out.push_back("search_causal " + p.task_tag.value_or("") + " " + *p.query + "\n" + ops::search_causal(m, p));
    }
    for (const ops::SearchMemoryParams& p : std::vector<ops::SearchMemoryParams>{
             {.query = "cache redis"},
             {.query = "zebra giraffe"},
             {.query = "value queue", .task_tag = "blue"},
         }) {
        out.push_back("search_memory " + p.task_tag.value_or("") + " " + p.query + "\n" + ops::search_memory(m, p));
    }
    for (const char* q : {"value redis", "zebra giraffe"}) {
        out.push_back(std::string("search_facts ") + q + "\n" + ops::search_facts(m, {.query = q}));
    }
    for (const char* q : {"deadlock issue", "zebra"}) {
        out.push_back(std::string("trace_cause ") + q + "\n" + ops::trace_cause(m, {.outcome_description = q}));
    }
    out.push_back("intervention_query\n" + ops::intervention_query(m, {.action = "cache redis"}));
    return out;
}

// Searches a memory until its keyword index is read and held.
void warm_up(const MemoryPtr& m) {
    for (int i = 0; i < 3; ++i) answers(m);
    store::wait_for_refreshes();
    answers(m);
    ASSERT_TRUE(store::edge_keywords(m->store()).holds_index());
}

// Each edit, made by a plain SQLite connection outside this system's VFS
// (one after another, each on the rows the ones before left), changes some
// answer, and the warm memory's answers are a fresh memory's from its next
// search on: its index reads again the rows of the leaves the edit wrote,
// in that search's snapshot, and no whole read is made.
TEST(OtherProgramEdits, WarmAnswersEqualAFreshMemorysAfterEachEdit) {
    const FixedNow now(kNow);
    testing_graph::TempDir dir;
    auto opened = Memory::open(dir.db(), "core");
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    const MemoryPtr warm = *opened;
    seed(warm->store());
    warm_up(warm);

    const struct {
        const char* what;
        std::string sql;
    } edits[] = {
        {"an outcome's text, with the postings of its new words",
         "UPDATE chunks SET text = 'saw zebra giraffe cache issue13' WHERE id = (SELECT to_id FROM causal_edges "
         "WHERE id = 3);"
         "INSERT OR IGNORE INTO bm25_index (token, chunk_id) SELECT t.token, ce.to_id FROM causal_edges ce, "
         "(SELECT 'zebra' AS token UNION SELECT 'giraffe' UNION SELECT 'cache' UNION SELECT 'issue13') t "
         "WHERE ce.id = 3"},
        {"an edge's task tag", "UPDATE causal_edges SET task_tag = 'blue' WHERE id IN (2, 4)"},
        {"an edge retired by its valid_to",
         "UPDATE causal_edges SET valid_to = " + std::to_string(kNow) + " WHERE id = 5"},
        {"that edge brought back", "UPDATE causal_edges SET valid_to = NULL WHERE id = 5"},
        {"a fact's value, with its postings",
         "UPDATE agent_facts SET value = 'zebra giraffe' WHERE id = 2;"
         "INSERT OR IGNORE INTO bm25_index (token, chunk_id) VALUES ('zebra', 'fact:2'), ('giraffe', 'fact:2')"},
        {"an edge's row deleted", "DELETE FROM causal_edges WHERE id = 7"},
        {"a decision's text, without new postings",
         "UPDATE chunks SET text = 'used redis redis redis cache' WHERE id = (SELECT from_id FROM causal_edges "
         "WHERE id = 1)"},
    };
    std::vector<std::string> before = answers(warm);
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.what);
        const auto kept = store::edge_keywords(warm->store()).counts();
        write_as_another_program(dir.db(), edit.sql);
        auto fresh = Memory::open(dir.db(), "core");
        ASSERT_TRUE(fresh.ok()) << fresh.error().to_string();
        const std::vector<std::string> want = answers(*fresh);
        EXPECT_NE(want, before);
        for (int round = 0; round < 3; ++round) {
            const std::vector<std::string> got = answers(warm);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "round " << round;
            store::wait_for_refreshes();
        }
        // What it keeps followed the edit in place, and answers.
        const auto now = store::edge_keywords(warm->store()).counts();
        EXPECT_GT(now.in_place, kept.in_place);
        EXPECT_EQ(now.reads, kept.reads);
        EXPECT_TRUE(store::edge_keywords(warm->store()).holds_index());
        before = want;
    }
}

// The entity words the semantic edge search keeps per edge are those of
// its texts as the snapshot it ranks reads them: an edge whose text another
// program rewrote, or whose id it gave to another row, ranks as a fresh
// store ranks it.
TEST(OtherProgramEdits, SemanticRanksTakeEntityWordsFromTheTextsAsTheyAreNow) {
    testing_graph::TempDir dir;
    auto opened = store::CausalStore::open(dir.db());
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    const store::CausalStore warm = *opened;
    const std::pair<const char*, std::vector<float>> edges[] = {
        {"we moved to Redis now", {0.8f, 0.6f}},
        {"tuned the pool", {1.0f, 0.0f}},
        {"switched to Kafka today", {0.7f, 0.7f}},
    };
    for (const auto& [text, vector] : edges) {
        const auto rec = record(warm, decision(text, "it went fine"));
        ASSERT_TRUE(store::upsert_edge_embedding(warm, rec.edge_id, "m", vector).ok());
    }
    const std::vector<float> query = {1.0f, 0.0f};
    auto ranked = [&](const store::CausalStore& s) {
        auto hits = retrieval::search_edges_semantic(s, query, "tuning the Redis pool", std::nullopt, 10);
        EXPECT_TRUE(hits.ok()) << hits.error().to_string();
        std::vector<std::pair<int64_t, double>> out;
        for (const auto& h : hits.value_or({})) out.emplace_back(h.edge.id, h.score);
        return out;
    };
    auto before = ranked(warm);
    ASSERT_EQ(before.front().first, 1);  // boosted by the entity it shares with the query
    const struct {
        const char* what;
        const char* sql;
    } edits[] = {
        {"a decision's text",
         "UPDATE chunks SET text = 'we moved to Kafka now' WHERE id = (SELECT from_id FROM causal_edges WHERE id = 1)"},
        {"an edge's id given to another row",
         "INSERT INTO chunks (id, text, created_at) VALUES ('elsewhere', 'went back to Redis again', 1);"
         "DELETE FROM causal_edges WHERE id = 3;"
         "INSERT INTO causal_edges (id, from_id, to_id, relation, confidence, event_time, discovered_at)"
         " SELECT 3, 'elsewhere', to_id, relation, confidence, event_time, discovered_at FROM causal_edges"
         " WHERE id = 2"},
    };
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.what);
        write_as_another_program(dir.db(), edit.sql);
        auto fresh = store::CausalStore::open(dir.db());
        ASSERT_TRUE(fresh.ok()) << fresh.error().to_string();
        const auto want = ranked(*fresh);
        EXPECT_NE(want, before);
        EXPECT_EQ(ranked(warm), want);
        EXPECT_EQ(ranked(warm), want);
        before = want;
    }
    // A commit of this system, which the feed describes, keeps what is cached.
    const store::EntityWords kept = warm.cached_entities(2);
    ASSERT_NE(kept, nullptr);
    auto other = store::CausalStore::open(dir.db());
    ASSERT_TRUE(other.ok()) << other.error().to_string();
    const auto added = record(*other, decision("went to Redis once more", "it went fine"));
    ASSERT_TRUE(store::upsert_edge_embedding(*other, added.edge_id, "m", std::vector<float>{0.9f, 0.1f}).ok());
    EXPECT_EQ(ranked(warm).front().first, added.edge_id);
    EXPECT_EQ(warm.cached_entities(2), kept);
}

}  // namespace
}  // namespace qv::memory
