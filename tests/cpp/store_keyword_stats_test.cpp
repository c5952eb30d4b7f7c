// The keyword edge search scores exactly as its definition, over every live
// edge or the edges at its candidates, however the edges and chunks were
// written and whatever the store keeps in memory between searches.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "corelib/store/audit.h"
#include "corelib/store/checkpointer.h"
#include "corelib/store/cooccurrence.h"
#include "corelib/store/edge_keyword_index.h"
#include "corelib/store/edge_search.h"
#include "corelib/store/edges.h"
#include "corelib/store/facts.h"
#include "corelib/store/file_copies.h"
#include "corelib/store/live_edge_scoring.h"
#include "corelib/store/meta_edges.h"
#include "corelib/store/predictions.h"
#include "corelib/store/refresh_beside.h"
#include "corelib/store/side_writes.h"
#include "corelib/tokens/tokenizer.h"
#include "corelib/util/run_claim.h"
#include "corelib/util/test_steps.h"
#include "tests/cpp/decision_util.h"
#include "tests/cpp/plain_write.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

using namespace qv;
using namespace qv::testing_causal;
using qv::testing_rows::add_chunk;
using qv::testing_rows::add_edge;
using qv::testing_rows::text_of;
using Tag = std::optional<std::string>;
namespace fs = std::filesystem;

store::CausalStore open_file(const fs::path& db) {
    auto s = store::CausalStore::open(db);
    if (!s.ok()) ADD_FAILURE() << s.error().to_string();
    return std::move(s).value();
}

// The search as defined: BM25 over every live edge of the tag, or only over
// those at the chunks the postings name when they name 3 to 900 chunks.
std::vector<bm25::ScoredDoc> over_every_live_edge(const store::CausalStore& s, const Tag& tag, const std::string& query,
                                                  size_t limit) {
    const auto tokens = patterns::tokenizer::tokenize(query, true);
    std::set<std::string> candidates;
    {
        auto pc = s.conn();
        auto st = pc->conn().prepare("SELECT chunk_id FROM bm25_index WHERE token = ?1 AND chunk_id NOT LIKE 'fact:%'");
        for (const auto& t : tokens) {
            EXPECT_TRUE(st->bind(1, t).ok());
            while (*st->step()) candidates.insert(st->column_text(0));
            st->reset();
        }
    }
    const bool narrowed =
        candidates.size() >= store::kNarrowMinCandidates && candidates.size() <= store::kNarrowMaxCandidates;
    auto live = store::live_edges(s);
    EXPECT_TRUE(live.ok());
    std::vector<store::CausalEdge> corpus;
    for (auto& e : *live) {
        if (tag && e.task_tag != tag) continue;
        if (narrowed && !candidates.count(e.from_id) && !candidates.count(e.to_id)) continue;
        corpus.push_back(e);
    }
    std::sort(corpus.begin(), corpus.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return bm25::score(store::edge_bm25_corpus(corpus), tokens, limit);
}

// The search's hits equal the reference, scores bit for bit.
void expect_exact(const store::CausalStore& s, const Tag& tag, const std::string& query, size_t limit = 50) {
    SCOPED_TRACE(query + " / " + tag.value_or("(all tags)"));
    const auto want = over_every_live_edge(s, tag, query, limit);
    auto hits = store::search_causal_bm25(s, tag, query, limit);
    ASSERT_TRUE(hits.ok()) << hits.error().to_string();
    ASSERT_EQ(hits->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(std::to_string((*hits)[i].edge.id), want[i].first);
        EXPECT_EQ((*hits)[i].score, want[i].second);
    }
}

// Queries whose words are in 0, 1 or 2 chunks (so every live edge is the
// corpus), with repeats, stop words and non-ASCII runs, and in 3 or more
// (the edges at those chunks).
const char* const kQueries[] = {
    "redis",          "redis redis",    "useRedisMutex",   "mutex", "caf\xC3\xA9",     "\xE6\x9D\xB1\xE4\xBA\xAC",
    "nowhere at all", "deadlock mutex", "loop loop twice", "tail",  "redis tail loop", "cache tail tail faster",
};

// expect_exact for every query of kQueries in each of `tags`.
void expect_every_query_exact(const store::CausalStore& s, const std::vector<Tag>& tags) {
    for (const Tag& tag : tags) {
        for (const char* q : kQueries) expect_exact(s, tag, q);
    }
}

void record_fixture(const store::CausalStore& s) {
    record(s, decision("useRedisMutex for the cache", "deadlock under load", "negative", "t1", 0.9));
    record(s, decision("redis redis cache warmup", "faster start", "positive", "t1", 0.7));
    record(s, decision("caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC\xE3\x82\xBF\xE3\x83\xAF\xE3\x83\xBC names", "it was fine",
                       std::nullopt, "t2", 0.5));
    record(s, decision("loop loop twice", "loop loop twice", std::nullopt, std::nullopt, 0.4));  // one chunk, both ends
    record(s, decision("bad tail \xE2\x82", "tail end", std::nullopt, "t2", 0.6));
    record(s, decision("...", "!!", std::nullopt, std::nullopt, 0.3));  // no tokens at all
    auto gone = record(s, decision("retired mutex choice", "rolled back", std::nullopt, "t1", 0.8));
    ASSERT_TRUE(store::invalidate_edge(s, gone.edge_id).ok());
}

TEST(StoreKeywordStats, SearchesScoreAsTheirDefinitionFromSqlAndFromWhatIsKept) {
    const qv::testing::TempDir tmp("qv-keyword-");
    auto s = open_file((tmp / "m.db"));
    record_fixture(s);
    // The first searches of a state score in SQL, the next start a read of
    // what is kept beside them, and those after it is in score from it.
    for (int round = 0; round < 3; ++round) {
        expect_every_query_exact(s, {Tag(), Tag("t1"), Tag("t2"), Tag("none")});
        store::wait_for_refreshes();
    }
    EXPECT_TRUE(store::edge_keywords(s).holds_index());
    // A store in memory keeps nothing.
    auto m = open_mem();
    record_fixture(m);
    for (int round = 0; round < 2; ++round) {
        for (const char* q : kQueries) expect_exact(m, Tag(), q);
    }
    EXPECT_FALSE(store::edge_keywords(m).holds_index());
}

// Queries of thousands of distinct words, most in no text, some repeated
// and interleaved with the fixture's: the same hits and scores as defined,
// from SQL, from what is kept, and over a store in memory.
TEST(StoreKeywordStats, QueriesOfManyDistinctWordsScoreAsDefined) {
    std::string absent;
    for (int i = 0; i < 3000; ++i) absent += fmt::format("absent{} ", i);
    const std::string queries[] = {
        absent + "redis",
        "redis " + absent + "loop redis useRedisMutex tail loop",
        absent + "cache tail " + absent + "tail faster cache",
        absent,
    };
    const qv::testing::TempDir tmp("qv-keyword-");
    auto s = open_file((tmp / "m.db"));
    record_fixture(s);
    auto m = open_mem();
    record_fixture(m);
    for (int round = 0; round < 2; ++round) {
        for (const auto& q : queries) {
            for (const Tag& tag : {Tag(), Tag("t1")}) expect_exact(s, tag, q);
            expect_exact(m, Tag(), q);
        }
    }
    EXPECT_TRUE(store::edge_keywords(s).holds_index());
}

// A deferring open (the prewarmed front ends) reads no index until its
// prewarm has reported, and then reads it without waiting for a search: the
// same answers come from SQL meanwhile and from the index after.
TEST(StoreKeywordStats, NothingIsReadWhileTheOpenIsWarming) {
    const qv::testing::TempDir tmp("qv-keyword-");
    {
        auto plain = open_file((tmp / "m.db"));
        record_fixture(plain);
    }
    auto opened = store::CausalStore::open_for_prewarm(tmp / "m.db");
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    auto& s = *opened;
    EXPECT_TRUE(s.warming());
    for (int round = 0; round < 3; ++round) {
        for (const char* q : kQueries) expect_exact(s, Tag(), q);
    }
    store::wait_for_refreshes();
    EXPECT_FALSE(store::edge_keywords(s).holds_index());
    EXPECT_EQ(store::edge_keywords(s).counts().reads, 0u);
    store::end_store_warming(s);
    EXPECT_FALSE(s.warming());
    store::wait_for_refreshes();
    EXPECT_TRUE(store::edge_keywords(s).holds_index());
    for (int round = 0; round < 2; ++round) {
        for (const char* q : kQueries) expect_exact(s, Tag(), q);
        store::wait_for_refreshes();
    }
    EXPECT_TRUE(store::edge_keywords(s).holds_index());
    EXPECT_EQ(store::edge_keywords(s).counts().reads, 1u);
}

TEST(StoreKeywordStats, AWordInMoreThanTheNarrowingMaximumOfChunks) {
    const qv::testing::TempDir tmp("qv-keyword-");
    auto s = open_file((tmp / "m.db"));
    for (int i = 0; i < 460; ++i) {
        record(s, decision("zephyr step " + std::to_string(i) + (i % 7 ? "" : " zephyr again"),
                           "zephyr result " + std::to_string(i), std::nullopt, i % 3 ? "a" : "b"));
    }
    record(s, decision("unrelated", "words only", std::nullopt, "a"));
    for (const Tag& tag : {Tag(), Tag("a"), Tag("b")}) {
        for (int round = 0; round < 2; ++round) {
            expect_exact(s, tag, "zephyr", 30);
            expect_exact(s, tag, "zephyr again unrelated", 30);
            expect_exact(s, tag, "step again", 30);
        }
    }
}

// Another connection's commits reach the searches by what they add, retire,
// bring back and delete, whatever the index held before them; a content put
// in by a replacement (a checkout or restore), whose ids name other edges,
// is read anew.
TEST(StoreKeywordStats, WritesThroughAnotherConnectionKeepTheSearchExact) {
    const qv::testing::TempDir tmp("qv-keyword-");
    const fs::path db = (tmp / "m.db");
    auto searcher = open_file(db);
    record_fixture(searcher);
    // Searches warm the searcher (and what it keeps) before every change below.
    auto check = [&](const char* what) {
        SCOPED_TRACE(what);
        for (int round = 0; round < 3; ++round) {
            expect_every_query_exact(searcher, {Tag(), Tag("t1"), Tag("t2")});
            store::wait_for_refreshes();
        }
    };
    check("as written");
    auto other = open_file(db);
    const int64_t added = record(other, decision("fresh mutex design", "tail latency fell", "positive", "t1")).edge_id;
    check("an edge added");
    ASSERT_TRUE(store::invalidate_edge(other, added).ok());
    check("that edge retired");
    exec(other, "UPDATE causal_edges SET valid_to = NULL WHERE id = " + std::to_string(added));
    check("brought back");
    exec(other, "DELETE FROM causal_edges WHERE id = " + std::to_string(added));
    check("deleted");

    // Chunks stored without their postings.
    add_chunk(other, "x1", "redis mutex imported");
    add_chunk(other, "x2", "imported tail");
    const int64_t imported = add_edge(other, "x1", "x2");
    check("an edge between chunks without postings");
    exec(other, "DELETE FROM causal_edges WHERE id = " + std::to_string(imported));
    check("that edge deleted again");

    // Another content under the same ids: other texts, other tags.
    {
        auto scratch = open_file(tmp / "scratch.db");
        record(scratch, decision("redis tail rewrite", "mutex loop gone", "positive", "t2", 0.7));
        record(scratch, decision("cache cache", "redis deadlock", std::nullopt, "t1", 0.6));
        record(scratch, decision("caf\xC3\xA9 loop", "tail tail", std::nullopt, std::nullopt, 0.5));
    }
    {
        auto claim = files::claim_file(tmp / "scratch.db");
        ASSERT_TRUE(claim.ok());
        auto built = store::open_existing(tmp / "scratch.db");
        ASSERT_TRUE(built.ok());
        ASSERT_TRUE(store::replace_content(**claim, *built, db, nullptr).ok());
    }
    check("the content replaced");
}

// Every live edge is scored from the chunks it names: read in one pass over the table when the edges name most chunks,
// looked up by id when they name few (here a tag among many other chunks).
TEST(StoreKeywordStats, EveryLiveEdgeScoredFromItsChunksReadEitherWay) {
    const qv::testing::TempDir tmp("qv-keyword-");
    auto s = open_file((tmp / "m.db"));
    record_fixture(s);
    for (int i = 0; i < 100; ++i) add_chunk(s, "orphan" + std::to_string(i), "orphan filler text");
    // Edges over one pair of chunks share a document, so their scores tie
    // and their ids' decimal texts order them (10 before 9).
    add_chunk(s, "w1", "twin words");
    add_chunk(s, "w2", "twin result");
    for (int i = 0; i < 12; ++i)
        exec(s,
             "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at,"
             " task_tag) VALUES ('w1', 'w2', 'caused', 1, 1, 'twins')");
    for (const Tag& tag : {Tag(), Tag("t1"), Tag("t2"), Tag("twins")}) {
        for (const char* q : kQueries) expect_exact(s, tag, q);
        expect_exact(s, tag, "twin", 5);
        expect_exact(s, tag, "zzz twin twin", 30);
    }

    // A chunk text of another type fails the search, as the row reader does.
    exec(s, "UPDATE chunks SET text = CAST(text AS BLOB) WHERE id = 'w2'");
    for (const Tag& tag : {Tag(), Tag("twins")}) {
        auto hits = store::search_causal_bm25(s, tag, "twin", 10);
        ASSERT_FALSE(hits.ok());
        EXPECT_TRUE(hits.error().to_string().starts_with("Query failed: ")) << hits.error().to_string();
    }
}

// Rows of the chunk table are filed in batches on threads beside the
// reading, more of them than the batches in flight: every edge still gets
// its ends' counts, whether the search scores in SQL (a store in memory) or
// reads what it keeps, each thread numbering the words it met on its own.
TEST(StoreKeywordStats, ManyChunksReadInOnePassScoreAsOverEveryLiveEdge) {
    const qv::testing::TempDir tmp("qv-keyword-");
    auto mem = open_mem();
    auto file = open_file(tmp / "m.db");
    for (const store::CausalStore* s : {&mem, &file}) {
        SCOPED_TRACE(s == &mem ? "in memory" : "file");
        // Chunks stored without postings; a word in every third of them,
        // repeated in some, and edges over the first 1,400.
        exec(*s,
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000)"
             " INSERT INTO chunks (id, text, created_at) SELECT 'c' || i, CASE WHEN i % 3 = 0 THEN 'keel ' ELSE '' END"
             " || CASE WHEN i % 7 = 0 THEN 'keel keel ' ELSE '' END || 'w' || (i % 11) || ' filler' || (i % 5)"
             " || ' n' || i, i FROM n");
        exec(*s,
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 2 FROM n WHERE i < 1399)"
             " INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at, task_tag)"
             " SELECT 'c' || i, 'c' || (i + 1), 'caused', i, i, CASE WHEN i % 4 = 1 THEN 'a' END FROM n");
        for (int round = 0; round < 2; ++round) {
            for (const Tag& tag : {Tag(), Tag("a")}) {
                expect_exact(*s, tag, "keel", 40);
                expect_exact(*s, tag, "keel w3 w7 nothing", 40);
                expect_exact(*s, tag, "n1201 w3 n14", 40);
            }
            store::wait_for_refreshes();
        }
        EXPECT_EQ(store::edge_keywords(*s).holds_index(), s == &file);
    }
}

// Every live edge scored with the chunk table and the edges read in parts
// on connections of their own gives what one connection reading alone
// gives, for every tag and query, and so does an end whose text is not
// text (neither answers, the search then reports it).
TEST(StoreKeywordStats, ScoringOnThreadsAnswersAsOneConnection) {
    const qv::testing::TempDir tmp("qv-keyword-");
    auto s = open_file(tmp / "m.db");
    record_fixture(s);
    for (int i = 0; i < 40; ++i) add_chunk(s, "orphan" + std::to_string(i), "orphan redis filler");
    auto compare = [&](const Tag& tag, const std::string& query) {
        SCOPED_TRACE(query + " / " + tag.value_or("(all tags)"));
        const auto tokens = patterns::tokenizer::tokenize(query, true);
        auto pc = s.conn();
        ASSERT_TRUE(pc.ok());
        auto alone = store::score_every_live_edge(**pc, tag, tokens, 50);
        auto threaded = store::score_every_live_edge_on_threads(**pc, *s.pool(), tag, tokens, 50, 0);
        ASSERT_TRUE(alone.ok() && threaded.ok());
        ASSERT_TRUE(threaded->has_value());
        EXPECT_EQ(**threaded, *alone);
    };
    for (const Tag& tag : {Tag(), Tag("t1"), Tag("t2"), Tag("none")}) {
        for (const char* q : kQueries) compare(tag, q);
    }
    exec(s, "UPDATE chunks SET text = CAST(text AS BLOB) WHERE text = 'tail end'");
    compare(Tag(), "tail");
    compare(Tag("t2"), "tail");
}

// A newly opened store too large to score alone: its searches over every
// live edge (a word in most chunks) read on threads while it warms, and
// answer as defined for every tag, with chunks at no live edge, retired
// edges, camel-case and non-ASCII words among them.
TEST(StoreKeywordStats, ALargeStoreWarmingScoresOnThreadsAsDefined) {
    const qv::testing::TempDir tmp("qv-keyword-");
    {
        auto s = open_file(tmp / "m.db");
        exec(s,
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 17000)"
             " INSERT INTO chunks (id, text, created_at) SELECT 'c' || i, CASE WHEN i % 3 = 0 THEN 'keel ' ELSE '' END"
             " || CASE WHEN i % 7 = 0 THEN 'keel keelHaul ' ELSE '' END || 'w' || (i % 11) || ' filler' || (i % 5)"
             " || CASE WHEN i % 13 = 0 THEN ' caf\xC3\xA9 the' ELSE '' END || ' n' || i, i FROM n");
        exec(s,
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 2 FROM n WHERE i < 15999)"
             " INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at, task_tag, valid_to)"
             " SELECT 'c' || i, 'c' || (i + 1), 'caused', i, i, CASE WHEN i % 4 = 1 THEN 'a' END,"
             " CASE WHEN i % 9 = 0 THEN 5 END FROM n");
    }
    auto opened = store::CausalStore::open_for_prewarm(tmp / "m.db");
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    const auto& s = *opened;
    ASSERT_TRUE(s.warming());
    for (const Tag& tag : {Tag(), Tag("a")}) {
        expect_exact(s, tag, "keel", 40);
        expect_exact(s, tag, "keel w3 w7 nothing", 40);
        expect_exact(s, tag, "haul caf\xC3\xA9 n1201", 40);
        expect_exact(s, tag, "filler2 filler3 keelhaul", 40);
    }
    store::wait_for_refreshes();
    EXPECT_FALSE(store::edge_keywords(s).holds_index());
}

// An index read beside its searches answers for the state it read: a commit
// between the search that asked for it and the read (held here until after
// the commit) is in the index, whoever committed, and every answer stays
// the definition's.
TEST(StoreKeywordStats, AnIndexReadBesideAnswersForTheStateItRead) {
    struct Case {
        const char* name;
        std::string sql;  // empty: a search's access counts
        bool other_connection;
    };
    const std::vector<Case> cases = {
        {"recall bookkeeping", "", false},
        {"an edge retired by another connection", "UPDATE causal_edges SET valid_to = 50 WHERE id = 1", true},
        {"a tag changed by the pool", "UPDATE causal_edges SET task_tag = 't2' WHERE id = 2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const qv::testing::TempDir tmp("qv-keyword-");
        auto s = open_file(tmp / "m.db");
        record_fixture(s);
        store::RefreshHoldForTests hold;
        // A word in fewer than three chunks: every live edge is scored, so
        // the second search of the state asks for a read.
        expect_exact(s, Tag(), "redis");
        expect_exact(s, Tag(), "redis");
        ASSERT_EQ(hold.queued(), 1u);
        if (c.sql.empty()) {
            s.queue_access(*store::read_content_id(s), 1);
        } else if (c.other_connection) {
            exec(open_file(tmp / "m.db"), c.sql);
        } else {
            exec(s, c.sql);
        }
        ASSERT_TRUE(s.conn().ok());  // commits the queued access
        hold.release();
        EXPECT_TRUE(store::edge_keywords(s).holds_index());
        expect_every_query_exact(s, {Tag(), Tag("t1"), Tag("t2")});
        store::wait_for_refreshes();
        EXPECT_EQ(store::edge_keywords(s).counts().reads, 1u);
    }
}

// The index follows this process's writes into the state they make and is
// kept across writes that change nothing it holds: after each write every
// search answers as the definition over the rows (what a fresh read
// answers), and no whole read of the index is made. A commit it is not told
// of (another connection's) costs one read, after which it answers again.
TEST(StoreKeywordStats, TheIndexFollowsThisProcesssWritesWithoutReadingAgain) {
    const qv::testing::TempDir tmp("qv-keyword-");
    auto s = open_file(tmp / "m.db");
    record_fixture(s);
    const auto pattern = store::upsert_meta_edge(s, "useRedisMutex for the cache", "redis redis cache warmup",
                                                 "similar_to", "redis", 0.7, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(pattern.ok()) << pattern.error().to_string();
    const std::vector<Tag> tags = {Tag(), Tag("t1"), Tag("t2"), Tag("t3")};
    // Scoring every live edge, the second search of a state reads the index.
    expect_exact(s, Tag(), "redis");
    expect_exact(s, Tag(), "redis");
    store::wait_for_refreshes();
    ASSERT_TRUE(store::edge_keywords(s).holds_index());
    const uint64_t reads = store::edge_keywords(s).counts().reads;
    store::RecordedDecision added;
    store::RecallAuditWrite audit;
    audit.query = "redis";
    audit.mode = "spread";
    audit.seeds_json = audit.results_json = "[]";
    struct Write {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Write> writes = {
        {"a decision of new chunks and a new tag",
         [&] { added = record(s, decision("redis mutex rewrite", "tail latency fell", "positive", "t3", 0.8)); }},
        {"a decision of more distinct words than its overlay has room for",
         [&] {
             std::string many = "redis";
             for (int w = 0; w < 20000; ++w) many += " w" + std::to_string(w);
             record(s, decision(many, "tail " + many, std::nullopt, "t2", 0.6));
         }},
        {"a decision at chunks the index holds",
         [&] { record(s, decision("redis redis cache warmup", "loop loop twice", std::nullopt, "t1", 0.6)); }},
        {"a decision superseding its decision's negative outcome",
         [&] { record(s, decision("useRedisMutex for the cache", "deadlock gone", "positive", "t1", 0.9)); }},
        {"an invalidation of an edge read", [&] { EXPECT_TRUE(*store::invalidate_edge(s, 2, {})); }},
        {"an invalidation of an edge followed", [&] { EXPECT_TRUE(*store::invalidate_edge(s, added.edge_id, {})); }},
        {"access counts",
         [&] {
             s.queue_access(*store::read_content_id(s), 3);
             EXPECT_TRUE(s.conn().ok());
         }},
        {"an audit row",
         [&] {
             const store::RecallBookkeepingScope bookkeeping;
             EXPECT_TRUE(s.write_with_accesses([&](sqlite::Connection& conn) -> Status {
                              auto id = store::insert_recall_audit(conn, audit);
                              return id.ok() ? Status::Ok() : Status(id.error());
                          }).ok());
         }},
        {"co-occurrence pairs",
         [&] {
             const auto flushed =
                 store::flush_cooccurrence(s, {{added.edge.from_id, added.edge.to_id}}, *store::read_content_id(s));
             EXPECT_EQ(flushed.written, 1u);
         }},
        {"a fact", [&] { EXPECT_TRUE(store::upsert_fact(s, "cache", "redis", "user", "test", 0.8, {}).ok()); }},
        {"a pattern edge retired", [&] { EXPECT_TRUE(*store::invalidate_meta_edge(s, *pattern, {})); }},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.name);
        w.run();
        expect_every_query_exact(s, tags);
        store::wait_for_refreshes();
        EXPECT_TRUE(store::edge_keywords(s).holds_index());
        EXPECT_EQ(store::edge_keywords(s).counts().reads, reads);
    }
    // Commits it is not told of are laid over it by the next search, read
    // in that search's snapshot.
    auto other = open_file(tmp / "m.db");
    record(other, decision("redis from elsewhere", "cache tail", std::nullopt, "t2", 0.6));
    ASSERT_TRUE(*store::invalidate_edge(other, 3, {}));
    for (int round = 0; round < 2; ++round) {
        expect_every_query_exact(s, tags);
        store::wait_for_refreshes();
    }
    EXPECT_TRUE(store::edge_keywords(s).holds_index());
    EXPECT_EQ(store::edge_keywords(s).counts().reads, reads);
    EXPECT_GT(store::edge_keywords(s).counts().catch_ups, 0u);
}

// Commits this process makes while a read beside runs are carried into the
// index it reads: once it is in, the searches answer from it (no second
// read) as the definition over the rows.
TEST(StoreKeywordStats, AReadBesideIsCarriedThroughTheWritesMadeWhileItRan) {
    const qv::testing::TempDir tmp("qv-keyword-");
    auto s = open_file(tmp / "m.db");
    record_fixture(s);
    {
        store::RefreshHoldForTests hold;
        expect_exact(s, Tag(), "redis");
        expect_exact(s, Tag(), "redis");
        ASSERT_EQ(hold.queued(), 1u);
        steps::set_hook_for_tests([&](std::string_view step) {
            if (step != store::kStepKeywordIndexRead) return;
            const auto added = record(s, decision("redis tail rewrite", "mutex gone", "positive", "t3", 0.7));
            EXPECT_TRUE(*store::invalidate_edge(s, 2, {}));
            EXPECT_TRUE(*store::invalidate_edge(s, added.edge_id, {}));
            record(s, decision("cache tail faster", "redis redis", std::nullopt, "t1", 0.6));
        });
        hold.release();
        steps::set_hook_for_tests(nullptr);
    }
    ASSERT_TRUE(store::edge_keywords(s).holds_index());
    for (int round = 0; round < 2; ++round) {
        expect_every_query_exact(s, {Tag(), Tag("t1"), Tag("t2"), Tag("t3")});
        store::wait_for_refreshes();
    }
    EXPECT_EQ(store::edge_keywords(s).counts().reads, 1u);
}

// Commits of another connection that the index cannot lay over what it
// holds are read once for their state: the searches of that state after
// the first score in SQL without reading them again, and answer from the
// index once a read of it is in.
TEST(StoreKeywordStats, CommitsThatCannotBeLaidOverTheIndexAreReadOncePerState) {
    struct Refusal {
        const char* name;
        std::function<void(const store::CausalStore& self, const store::CausalStore& other, int64_t retired)> write;
    };
    // Neither commit is described: the pages they wrote tell which rows to
    // read, but not few enough of them, or not at all (the log began again,
    // and the index followed a write of its own since the leaves its rows
    // were read from).
    const Refusal refusals[] = {
        {"a write of this process, an edge brought back, then the log begun again",
         [](const store::CausalStore& self, const store::CausalStore& other, int64_t retired) {
             record(self, decision("cache warmup here", "tail loop", std::nullopt, "t2", 0.5));
             EXPECT_TRUE(*store::restore_edge(other, retired));
             auto pc = other.conn();
             ASSERT_TRUE(pc.ok());
             auto checkpoint = (*pc)->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
             ASSERT_TRUE(checkpoint.ok() && checkpoint->step().ok());
             EXPECT_EQ(checkpoint->column_int64(0), 0) << "the checkpoint was held back";
             checkpoint->reset();
             exec(other, "UPDATE chunks SET q_value = 0.25 WHERE rowid = 1");
         }},
        {"more new edges than a search reads one by one",
         [](const store::CausalStore&, const store::CausalStore& other, int64_t) {
             exec(other,
                  "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at, task_tag)"
                  " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)"
                  " SELECT from_id, to_id, relation, event_time, discovered_at, task_tag FROM n, causal_edges"
                  " WHERE id = 1");
         }},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        const qv::testing::TempDir tmp("qv-keyword-");
        auto s = open_file(tmp / "m.db");
        record_fixture(s);
        // Retired below a live edge: brought back, it is among the ids the index holds.
        const auto gone = record(s, decision("redis mutex dropped", "cache tail", std::nullopt, "t1", 0.7));
        record(s, decision("redis warmup kept", "tail faster", std::nullopt, "t1", 0.6));
        ASSERT_TRUE(*store::invalidate_edge(s, gone.edge_id, {}));
        expect_exact(s, Tag(), "redis");
        expect_exact(s, Tag(), "redis");
        store::wait_for_refreshes();
        ASSERT_TRUE(store::edge_keywords(s).holds_index());
        auto other = open_file(tmp / "m.db");
        const auto before = store::edge_keywords(s).counts();
        refusal.write(s, other, gone.edge_id);
        {
            store::RefreshHoldForTests hold;
            for (int search = 0; search < 4; ++search) {
                expect_exact(s, Tag(), "redis");
                expect_exact(s, Tag("t1"), "redis tail loop");
            }
            EXPECT_EQ(hold.queued(), 1u);
            const auto now = store::edge_keywords(s).counts();
            EXPECT_EQ(now.catch_up_reads - before.catch_up_reads, 1u);
            EXPECT_EQ(now.catch_ups, before.catch_ups);
        }
        const auto read = store::edge_keywords(s).counts();
        EXPECT_EQ(read.reads, before.reads + 1);
        ASSERT_TRUE(store::edge_keywords(s).holds_index());
        expect_every_query_exact(s, {Tag(), Tag("t1"), Tag("t2")});
        EXPECT_EQ(store::edge_keywords(s).counts().catch_up_reads, read.catch_up_reads);
    }
}

// Decisions of the fixture's words with a number that makes most texts new,
// so each write adds chunks and an edge; some retire, some are retired.
class WriteStream {
public:
    explicit WriteStream(uint32_t seed) : rng_(seed) {}

    store::DecisionRecord next() {
        static const std::vector<Tag> kTags = {Tag(), Tag("t1"), Tag("t2")};
        const uint32_t kind = rng_() % 8;
        // A positive outcome retires its decision's negative ones.
        const auto polarity = kind == 0 ? Tag("positive") : kind == 1 ? Tag("negative") : Tag();
        return decision(text(3), text(2), polarity, kTags[rng_() % kTags.size()], 0.5);
    }
    std::string query() { return text(2); }
    uint32_t draw(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

private:
    std::string text(int words) {
        static const char* const kWords[] = {"redis",  "mutex",  "tail",        "loop",    "cache",   "deadlock",
                                             "faster", "warmup", "caf\xC3\xA9", "rewrite", "latency", "design"};
        std::string t;
        for (int w = 0; w < words; ++w) t.append(kWords[rng_() % std::size(kWords)]).append(" ");
        return t + std::to_string(rng_() % 4000);
    }
    std::mt19937 rng_;
};

// While alive, this process's checkpoint thread does not empty the log by
// itself (it does after a pause without commits), and wake-ups pending when
// it began have run to their end: another program's checkpoint meets none
// of this process's. Other steps go to `also`. Ends before its store does.
// What the hook waits on is shared with it: a thread may still be in a copy
// of the hook when this ends.
class HeldIdleCheckpoints {
public:
    explicit HeldIdleCheckpoints(const store::CausalStore& s, std::function<void(std::string_view)> also = nullptr) {
        steps::set_hook_for_tests([held = held_, also = std::move(also)](std::string_view step) {
            if (step != store::kStepLogIdlePause) {
                if (also) also(step);
                return;
            }
            std::unique_lock lock(held->mu);
            held->released.wait(lock, [&] { return !held->holding; });
        });
        s.pool()->checkpointer()->wait_idle_for_tests();
    }
    ~HeldIdleCheckpoints() {
        {
            std::lock_guard lock(held_->mu);
            held_->holding = false;
        }
        held_->released.notify_all();
        steps::set_hook_for_tests(nullptr);
    }
    HeldIdleCheckpoints(const HeldIdleCheckpoints&) = delete;
    HeldIdleCheckpoints& operator=(const HeldIdleCheckpoints&) = delete;

private:
    struct Held {
        std::mutex mu;
        std::condition_variable released;
        bool holding = true;
    };
    std::shared_ptr<Held> held_ = std::make_shared<Held>();
};

// The fixture and 300 decisions drawn from `seed` recorded in `s`, and an
// index of them read and held.
void record_and_hold(const store::CausalStore& s, uint32_t seed) {
    record_fixture(s);
    WriteStream writes(seed);
    for (int i = 0; i < 300; ++i) record(s, writes.next());
    expect_exact(s, Tag(), "redis");
    expect_exact(s, Tag(), "redis");
    store::wait_for_refreshes();
    ASSERT_TRUE(store::edge_keywords(s).holds_index());
}

// An edit in place by another program, then a checkpoint of its own of the
// given mode ("" for none), asserting that no reader held the checkpoint
// back.
void edit_as_another_program(const fs::path& db, const std::string& sql, const std::string& checkpoint) {
    sqlite3* plain = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &plain, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(plain, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(plain);
    if (!checkpoint.empty()) {
        int busy = -1;
        auto read_busy = [](void* out, int, char** values, char**) {
            *static_cast<int*>(out) = std::atoi(values[0]);
            return 0;
        };
        const std::string pragma = "PRAGMA wal_checkpoint(" + checkpoint + ")";
        EXPECT_EQ(sqlite3_exec(plain, pragma.c_str(), read_busy, &busy, nullptr), SQLITE_OK);
        EXPECT_EQ(busy, 0) << "a reader held the checkpoint back";
    }
    sqlite3_close(plain);
}

// A chunk text rewritten in place with the postings of its new words.
std::string rewrite_outcome(int64_t edge, const std::string& text) {
    return fmt::format(
        "UPDATE chunks SET text = '{1}' WHERE id = (SELECT to_id FROM causal_edges WHERE id = {0});"
        "INSERT OR IGNORE INTO bm25_index (token, chunk_id) SELECT 'zebra', to_id FROM causal_edges WHERE id = {0};",
        edge, text);
}

int64_t rows_of_the_index(const store::CausalStore& s) {
    auto pc = s.conn();
    auto n = pc->conn().query_int64("SELECT (SELECT count(*) FROM chunks) + (SELECT count(*) FROM causal_edges)");
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : 0;
}

// After another program's checkpoint the log begins again, and the frames
// of its commits before it are cut off or written over: what they changed
// is read from the leaves of the chunk and edge tables that differ from
// those the index's rows were read from, never from the whole store. After
// edits in place, each followed by a checkpoint of each mode, every search
// answers as the definition over the rows, no whole read is made, and the
// rows read again are a small part of the store's.
TEST(StoreKeywordStats, AfterTheLogBeganAgainOnlyTheRowsOfLeavesThatDifferAreReadAgain) {
    struct Case {
        const char* name;
        std::vector<std::string> checkpoints;  // one edit before each; "" for none
        bool cut_off;                          // the frames of the edits are surely gone
    };
    const Case cases[] = {
        {"an edit, then a truncating checkpoint", {"TRUNCATE"}, true},
        {"two edits, each followed by a truncating checkpoint", {"TRUNCATE", "TRUNCATE"}, true},
        {"an edit, a restarting checkpoint, another edit", {"RESTART", ""}, false},
        {"an edit, a passive checkpoint, another edit", {"PASSIVE", ""}, false},
    };
    const qv::testing::TempDir tmp("qv-keyword-");
    const fs::path db = tmp / "m.db";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store::remove_database_files(db);
        auto s = open_file(db);
        record_and_hold(s, 31);
        expect_exact(s, Tag(), "zebra redis");
        const auto before = store::edge_keywords(s).counts();
        {
            const HeldIdleCheckpoints held(s);
            for (size_t e = 0; e < c.checkpoints.size(); ++e) {
                edit_as_another_program(db, rewrite_outcome(20 + 97 * static_cast<int64_t>(e), "zebra redis edit"),
                                        c.checkpoints[e]);
            }
        }
        for (const Tag& tag : {Tag(), Tag("t1"), Tag("t2")}) {
            for (const char* q : {"zebra redis", "zebra", "redis tail loop", "cache"}) expect_exact(s, tag, q);
        }
        store::wait_for_refreshes();
        const auto after = store::edge_keywords(s).counts();
        EXPECT_TRUE(store::edge_keywords(s).holds_index());
        EXPECT_EQ(after.reads, before.reads);
        EXPECT_EQ(after.undescribed, before.undescribed);
        EXPECT_GT(after.in_place, before.in_place);
        if (c.cut_off) {
            EXPECT_GT(after.from_leaves, before.from_leaves);
        }
        EXPECT_LT(after.catch_up_rows - before.catch_up_rows, static_cast<uint64_t>(rows_of_the_index(s) / 4));
    }
}

// This process's bookkeeping (the access counts of searches) changes
// nothing the index holds, yet writes the edge table's leaves; the index
// lays the leaves it wrote over those its rows were read from as it goes, so
// that another program's commit past a log cut off reads again only the
// rows of the leaves that commit changed, not those of every leaf the
// bookkeeping wrote (here more rows than a search reads one by one, which
// would cost a whole read).
TEST(StoreKeywordStats, ThisProcesssBookkeepingIsNotReadAgainPastALogCutOff) {
    const qv::testing::TempDir tmp("qv-keyword-");
    const fs::path db = tmp / "m.db";
    auto s = open_file(db);
    // This process's own log stays as it is until the other program's
    // checkpoint: the log tells what the bookkeeping wrote.
    std::optional<HeldIdleCheckpoints> held(std::in_place, s);
    record_fixture(s);
    exec(s,
         "INSERT INTO chunks (id, text, created_at) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
         " WHERE i < 20000) SELECT 'bulk-' || i, 'cache tail bulk ' || i, 1 FROM n;"
         "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at, task_tag)"
         " SELECT 'bulk-' || (rowid % 20000 + 1), 'bulk-' || ((rowid + 7) % 20000 + 1), 'caused', 1, 1, 't1'"
         " FROM chunks WHERE id LIKE 'bulk-%'");
    expect_exact(s, Tag(), "redis");
    expect_exact(s, Tag(), "redis");
    store::wait_for_refreshes();
    ASSERT_TRUE(store::edge_keywords(s).holds_index());
    expect_exact(s, Tag(), "redis");
    const auto content = store::read_content_id(s);
    ASSERT_TRUE(content.ok());
    std::vector<int64_t> every;
    for (int64_t id = 1; id <= 20010; ++id) every.push_back(id);
    s.queue_access(*content, every);
    ASSERT_TRUE(s.conn().ok());  // commits the queued access, or queues it as a side write
    store::settle_side_writes(s);
    ASSERT_EQ(s.pending_access_count(), 0u);
    expect_exact(s, Tag(), "redis");
    const auto before = store::edge_keywords(s).counts();
    edit_as_another_program(db, rewrite_outcome(3, "zebra redis edit"), "TRUNCATE");
    held.reset();
    for (const char* q : {"zebra redis", "redis", "cache tail"}) expect_exact(s, Tag(), q);
    store::wait_for_refreshes();
    const auto after = store::edge_keywords(s).counts();
    EXPECT_EQ(after.reads, before.reads);
    EXPECT_EQ(after.from_leaves, before.from_leaves + 1);
    EXPECT_LT(after.catch_up_rows - before.catch_up_rows, 1000u);
}

// A search that comes while the index is read again beside the searches (a
// commit of another program added more edges than a search reads one by
// one) answers from the store, as a fresh store answers, at whatever part
// the read is. Between two parts the read holds no read transaction, so
// another program's checkpoint that waits for every reader goes through
// meanwhile; what that program changed between the parts is laid over the
// read before the index answers again.
TEST(StoreKeywordStats, ASearchMeetingAReadBesideAnswersFromTheStore) {
    const qv::testing::TempDir tmp("qv-keyword-");
    const fs::path db = tmp / "m.db";
    auto s = open_file(db);
    store::set_keyword_read_part_leaves_for_tests(2);
    record_and_hold(s, 12);
    const auto before = store::edge_keywords(s).counts();

    // A fresh store to answer as; it ends after the holds below.
    auto fresh = open_file(db);
    std::mutex mu;
    std::condition_variable cv;
    int parts = 0;
    bool held = false;
    bool go = false;
    {
        const HeldIdleCheckpoints quiet(s, [&](std::string_view step) {
            if (step != store::kStepKeywordIndexPart) return;
            std::unique_lock lock(mu);
            if (++parts != 3) return;
            held = true;
            cv.notify_all();
            cv.wait(lock, [&] { return go; });
        });
        qv::testing_rows::write_as_another_program(
            db,
            "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at, task_tag)"
            " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)"
            " SELECT from_id, to_id, relation, event_time, discovered_at, task_tag FROM n, causal_edges WHERE id = 5");
        // The first search past that commit starts the read beside.
        expect_exact(s, Tag(), "redis");
        {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return held; });
        }
        // The fresh store's own reads wait until the end.
        store::RefreshHoldForTests later;
        EXPECT_FALSE(store::edge_keywords(s).holds_index());
        for (const Tag& tag : {Tag(), Tag("t1"), Tag("t2")}) {
            for (const char* q : {"redis", "mutex tail", "loop loop twice", "cache redis faster", "nowhere"}) {
                SCOPED_TRACE(q);
                expect_exact(s, tag, q);
                auto warm = store::search_causal_bm25(s, tag, q, 20);
                auto cold = store::search_causal_bm25(fresh, tag, q, 20);
                ASSERT_TRUE(warm.ok() && cold.ok());
                ASSERT_EQ(warm->size(), cold->size());
                for (size_t i = 0; i < warm->size(); ++i) {
                    EXPECT_EQ((*warm)[i].edge.id, (*cold)[i].edge.id);
                    EXPECT_EQ((*warm)[i].score, (*cold)[i].score);
                }
            }
        }
        // An edge the read took in its first part retired, and a text rewritten.
        edit_as_another_program(
            db, rewrite_outcome(9, "zebra redis edit") + "UPDATE causal_edges SET valid_to = 7 WHERE id = 2",
            "TRUNCATE");
        {
            std::lock_guard lock(mu);
            go = true;
        }
        cv.notify_all();
    }
    store::wait_for_refreshes();
    store::set_keyword_read_part_leaves_for_tests(0);
    ASSERT_TRUE(store::edge_keywords(s).holds_index());
    EXPECT_EQ(store::edge_keywords(s).counts().reads, before.reads + 1);
    EXPECT_GT(parts, 3);
    for (const Tag& tag : {Tag(), Tag("t1"), Tag("t2")}) {
        for (const char* q : {"zebra redis", "redis", "mutex tail"}) expect_exact(s, tag, q);
    }
    EXPECT_EQ(store::edge_keywords(s).counts().reads, before.reads + 1);
}

// Following a write costs what the write changed however many writes the
// process followed before it: over tens of thousands of writes after a
// search, with a search every ten (and now and then a write by another
// connection), the entries the index takes in (appended to its overlay,
// copied into a larger log, folded into a new index) stay within a fixed
// number per write, no whole read of the index is made after the first, and
// every search answers as the definition over the rows.
TEST(StoreKeywordStats, FollowingAWriteCostsWhatItChangedHoweverManyCameBefore) {
    const qv::testing::TempDir tmp("qv-keyword-");
    auto s = open_file(tmp / "m.db");
    record_fixture(s);
    expect_exact(s, Tag(), "redis");
    expect_exact(s, Tag(), "redis");
    store::wait_for_refreshes();
    ASSERT_TRUE(store::edge_keywords(s).holds_index());
    const uint64_t reads = store::edge_keywords(s).counts().reads;
    auto other = open_file(tmp / "m.db");

    constexpr int kBlocks = 4;
    constexpr int kBlockWrites = 5000;
    // A write adds two chunks and an edge; a fold takes in the whole index
    // once a share of it was followed.
    constexpr uint64_t kMostWorkPerWrite = 100;
    WriteStream writes(7);
    std::vector<int64_t> ids;
    uint64_t work = store::edge_keywords(s).counts().work;
    for (int block = 0; block < kBlocks; ++block) {
        SCOPED_TRACE("block " + std::to_string(block));
        for (int i = 0; i < kBlockWrites; ++i) {
            ids.push_back(record(s, writes.next()).edge_id);
            if (i % 97 == 0) {
                ASSERT_TRUE(store::invalidate_edge(s, ids[writes.draw(ids.size())]).ok());
            }
            if (i % 10 == 0) {
                ASSERT_TRUE(store::search_causal_bm25(s, Tag(), writes.query(), 10).ok());
            }
            // Now and then another connection's decision, laid over the
            // index by the next search, folds running or not.
            if (i % 250 == 0) ids.push_back(record(other, writes.next()).edge_id);
        }
        store::wait_for_refreshes();
        const uint64_t now = store::edge_keywords(s).counts().work;
        EXPECT_LE(now - work, kMostWorkPerWrite * kBlockWrites);
        work = now;
        for (const Tag& tag : {Tag(), Tag("t1"), Tag("t2")}) {
            for (const char* q : {"redis", "mutex tail", "caf\xC3\xA9 latency", "loop loop twice", "nowhere"}) {
                expect_exact(s, tag, q);
            }
        }
        EXPECT_EQ(store::edge_keywords(s).counts().reads, reads);
    }
    EXPECT_GT(store::edge_keywords(s).counts().folds, 0u);
}

// Another process writes while this one searches: each write is laid over
// the index by the next search, read in its snapshot (no whole read of the
// index after the first), and every answer is the definition's over the
// rows and a fresh store object's.
TEST(StoreKeywordStats, AnotherProcesssWritesAreLaidOverTheIndexBetweenSearches) {
    const qv::testing::TempDir tmp("qv-keyword-");
    const fs::path db = tmp / "m.db";
    std::optional<store::CausalStore> searcher = open_file(db);
    record_fixture(*searcher);
    expect_exact(*searcher, Tag(), "redis");
    expect_exact(*searcher, Tag(), "redis");
    store::wait_for_refreshes();
    ASSERT_TRUE(store::edge_keywords(*searcher).holds_index());
    const uint64_t reads = store::edge_keywords(*searcher).counts().reads;

    // The child records or retires one decision per byte it reads ('r',
    // 'i') and answers each with one byte; end of input ends it.
    int ask[2], told[2];
    ASSERT_EQ(pipe(ask), 0);
    ASSERT_EQ(pipe(told), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        alarm(120);  // a hang kills the child: the parent sees a signal
        close(ask[1]);
        close(told[0]);
        auto own = store::CausalStore::open(db);
        if (!own.ok()) _exit(10);
        WriteStream writes(11);
        std::vector<int64_t> ids = {1, 2, 3, 4, 5};
        char what = 0;
        while (read(ask[0], &what, 1) == 1) {
            if (what == 'r') {
                auto r = store::record_decision_full(*own, writes.next());
                if (!r.ok()) _exit(11);
                ids.push_back(r->edge_id);
            } else if (!store::invalidate_edge(*own, ids[writes.draw(ids.size())]).ok()) {
                _exit(12);
            }
            if (write(told[1], "k", 1) != 1) _exit(13);
        }
        _exit(0);
    }
    ASSERT_GT(child, 0);
    close(ask[0]);
    close(told[1]);

    const std::vector<Tag> tags = {Tag(), Tag("t1"), Tag("t2")};
    WriteStream queries(13);
    for (int step = 0; step < 60; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const char what = step % 4 == 3 ? 'i' : 'r';
        char ok = 0;
        ASSERT_EQ(write(ask[1], &what, 1), 1);
        ASSERT_EQ(read(told[0], &ok, 1), 1);
        auto fresh = open_file(db);
        std::vector<std::string> asked(kQueries, kQueries + std::size(kQueries));
        for (int q = 0; q < 4; ++q) asked.push_back(queries.query());
        for (const Tag& tag : tags) {
            for (const auto& query : asked) {
                expect_exact(*searcher, tag, query);
                auto ours = store::search_causal_bm25(*searcher, tag, query, 50);
                auto theirs = store::search_causal_bm25(fresh, tag, query, 50);
                ASSERT_TRUE(ours.ok() && theirs.ok());
                ASSERT_EQ(ours->size(), theirs->size()) << query;
                for (size_t i = 0; i < ours->size(); ++i) {
                    EXPECT_EQ((*ours)[i].edge.id, (*theirs)[i].edge.id) << query;
                    EXPECT_EQ((*ours)[i].score, (*theirs)[i].score) << query;
                }
            }
        }
        store::wait_for_refreshes();
        EXPECT_EQ(store::edge_keywords(*searcher).counts().reads, reads);
    }
    close(ask[1]);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    // One at least for each decision recorded (a retirement may find its edge retired already),
    // each laid from the commit feed without reading the store.
    EXPECT_GE(store::edge_keywords(*searcher).counts().catch_ups, 45u);
    EXPECT_EQ(store::edge_keywords(*searcher).counts().feed_catch_ups,
              store::edge_keywords(*searcher).counts().catch_ups);
    EXPECT_EQ(store::edge_keywords(*searcher).counts().catch_up_rows, 0u);
    close(told[0]);
}

// What the threaded scoring's answer rests on: a commit by another
// connection after a read transaction's snapshot shows in that
// connection's data_version once the transaction ends; none leaves it as
// it was inside.
TEST(StoreKeywordStats, AConnectionsDataVersionTellsACommitSinceItsSnapshot) {
    const qv::testing::TempDir tmp("qv-keyword-");
    auto s = open_file(tmp / "m.db");
    record_fixture(s);
    auto other = open_file(tmp / "m.db");
    for (bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "a commit meanwhile" : "no commit");
        auto pc = s.conn();
        ASSERT_TRUE(pc.ok());
        int64_t inside = 0;
        {
            auto tx = sqlite::Transaction::begin(**pc);
            ASSERT_TRUE(tx.ok());
            auto v = store::data_version(**pc);
            ASSERT_TRUE(v.ok());
            inside = *v;
            if (commit) exec(other, "UPDATE chunks SET q_value = 0.25 WHERE rowid = 1");
            ASSERT_TRUE(tx->commit().ok());
        }
        auto after = store::data_version(**pc);
        ASSERT_TRUE(after.ok());
        EXPECT_EQ(*after != inside, commit);
    }
}

}  // namespace

// Another process's commits reach the index through the commit feed beside
// the database: each catch-up lays what the commits' writers described and
// reads no row of the store, however many edges the store holds. Every
// answer is the definition's over the rows and a fresh store object's.
TEST(StoreKeywordStats, AnotherProcesssCommitsAreLaidFromTheFeedReadingNoRow) {
    const qv::testing::TempDir tmp("qv-keyword-");
    const fs::path db = tmp / "m.db";
    auto s = open_file(db);
    record_fixture(s);
    WriteStream bulk(5);
    for (int i = 0; i < 300; ++i) record(s, bulk.next());
    expect_exact(s, Tag(), "redis");
    expect_exact(s, Tag(), "redis");
    store::wait_for_refreshes();
    ASSERT_TRUE(store::edge_keywords(s).holds_index());
    const uint64_t reads = store::edge_keywords(s).counts().reads;

    auto other = open_file(db);
    const store::RecordedDecision first = record(other, bulk.next());
    expect_exact(s, Tag(), "redis");
    int64_t added = 0;
    const std::vector<std::pair<const char*, std::function<void()>>> writes = {
        {"a decision of new chunks and a new tag",
         [&] { added = record(other, decision("redis mutex elsewhere", "tail fell", "positive", "t9", 0.8)).edge_id; }},
        {"a decision at chunks the index holds",
         [&] { record(other, decision("redis redis cache warmup", "loop loop twice", std::nullopt, "t1", 0.6)); }},
        {"an invalidation of an edge the index read", [&] { EXPECT_TRUE(*store::invalidate_edge(other, 2, {})); }},
        {"an invalidation of an edge laid from the feed",
         [&] { EXPECT_TRUE(*store::invalidate_edge(other, added, {})); }},
        {"co-occurrence pairs",
         [&] {
             const auto flushed = store::flush_cooccurrence(other, {{first.edge.from_id, first.edge.to_id}},
                                                            *store::read_content_id(other));
             EXPECT_EQ(flushed.written, 1u);
         }},
        {"a fact", [&] { EXPECT_TRUE(store::upsert_fact(other, "cache", "redis", "user", "test", 0.8, {}).ok()); }},
        {"a prediction",
         [&] {
             EXPECT_TRUE(store::record_prediction(other, {.created_at = 1,
                                                          .option_a = "redis",
                                                          .option_b = "cache",
                                                          .verdict = "no_difference",
                                                          .method = "contrastive"})
                             .ok());
         }},
        {"two decisions in a row",
         [&] {
             record(other, bulk.next());
             record(other, bulk.next());
         }},
    };
    for (const auto& [name, write] : writes) {
        SCOPED_TRACE(name);
        const auto before = store::edge_keywords(s).counts();
        write();
        auto fresh = open_file(db);
        for (const Tag& tag : {Tag(), Tag("t1"), Tag("t9")}) {
            for (const char* q : {"redis", "redis tail loop", "mutex elsewhere", "cache tail tail faster"}) {
                expect_exact(s, tag, q);
                auto ours = store::search_causal_bm25(s, tag, q, 50);
                auto theirs = store::search_causal_bm25(fresh, tag, q, 50);
                ASSERT_TRUE(ours.ok() && theirs.ok());
                ASSERT_EQ(ours->size(), theirs->size()) << q;
                for (size_t i = 0; i < ours->size(); ++i) {
                    EXPECT_EQ((*ours)[i].edge.id, (*theirs)[i].edge.id) << q;
                    EXPECT_EQ((*ours)[i].score, (*theirs)[i].score) << q;
                }
            }
        }
        const auto now = store::edge_keywords(s).counts();
        EXPECT_EQ(now.catch_up_rows, before.catch_up_rows);
        EXPECT_GT(now.feed_catch_ups, before.feed_catch_ups);
        store::wait_for_refreshes();
        EXPECT_EQ(store::edge_keywords(s).counts().reads, reads);
    }
}

// Where the feed cannot tell (a commit it never recorded: another program's
// write, a feed removed between two commits), such a commit may have
// changed any row in place: the rows in the ranges of the leaves it wrote
// are read again in the search's snapshot and laid over the index in place,
// with no whole read; the feed's commits after that are laid from it again.
TEST(StoreKeywordStats, ACommitTheFeedDoesNotTellIsReadFromTheStore) {
    const qv::testing::TempDir tmp("qv-keyword-");
    const fs::path db = tmp / "m.db";
    fs::path feed = db;
    feed += "-feed";
    struct Gap {
        const char* name;
        std::function<void(const store::CausalStore& other)> write;
    };
    const std::vector<Gap> gaps = {
        {"another program's write",
         [&](const store::CausalStore&) {
             qv::testing_rows::write_as_another_program(db, "UPDATE causal_edges SET valid_to = 50 WHERE id = 1");
         }},
        {"a feed removed between two commits",
         [&](const store::CausalStore& other) {
             record(other, decision("redis lost record", "tail", std::nullopt, "t1", 0.6));
             fs::remove(feed);
             record(other, decision("redis after the loss", "tail", std::nullopt, "t1", 0.6));
         }},
        {"a feed emptied between two commits",
         [&](const store::CausalStore& other) {
             record(other, decision("redis emptied record", "tail", std::nullopt, "t2", 0.6));
             fs::resize_file(feed, 0);
             ASSERT_TRUE(*store::invalidate_edge(other, 3, {}));
         }},
    };
    for (const auto& gap : gaps) {
        SCOPED_TRACE(gap.name);
        store::remove_database_files(db);
        auto s = open_file(db);
        record_fixture(s);
        expect_exact(s, Tag(), "redis");
        expect_exact(s, Tag(), "redis");
        store::wait_for_refreshes();
        ASSERT_TRUE(store::edge_keywords(s).holds_index());
        auto other = open_file(db);
        const auto before = store::edge_keywords(s).counts();
        gap.write(other);
        expect_every_query_exact(s, {Tag(), Tag("t1"), Tag("t2")});
        store::wait_for_refreshes();
        const auto missed = store::edge_keywords(s).counts();
        EXPECT_EQ(missed.in_place, before.in_place + 1);
        EXPECT_EQ(missed.undescribed, before.undescribed);
        EXPECT_EQ(missed.reads, before.reads);
        EXPECT_GT(missed.catch_up_rows, before.catch_up_rows);
        EXPECT_EQ(missed.feed_catch_ups, before.feed_catch_ups);
        ASSERT_TRUE(store::edge_keywords(s).holds_index());
        record(other, decision("redis after the gap", "cache tail", std::nullopt, "t2", 0.7));
        expect_every_query_exact(s, {Tag(), Tag("t1"), Tag("t2")});
        const auto after = store::edge_keywords(s).counts();
        EXPECT_EQ(after.catch_up_rows, missed.catch_up_rows);
        EXPECT_EQ(after.reads, missed.reads);
        EXPECT_GT(after.feed_catch_ups, missed.feed_catch_ups);
    }
}

namespace {

// Another program's edits in place, drawn at random over a store of a few
// hundred decisions (leaves and interior pages of both tables): texts,
// tags, validities, ends and ids changed, rows deleted and brought back,
// texts spilling onto overflow pages, decisions added with their postings,
// and now and then a decision of this system's between them. After each
// commit every search answers as the definition over the rows, the index
// laid the commit in place from the rows the pages name, and no whole read
// is made unless the pages could not tell.
TEST(StoreKeywordStats, AnotherProgramsEditsInPlaceAreLaidFromThePagesTheyWrote) {
    const qv::testing::TempDir tmp("qv-keyword-");
    const fs::path db = tmp / "m.db";
    auto s = open_file(db);
    record_fixture(s);
    WriteStream writes(85);
    for (int i = 0; i < 400; ++i) record(s, writes.next());
    expect_exact(s, Tag(), "redis");
    expect_exact(s, Tag(), "redis");
    store::wait_for_refreshes();
    ASSERT_TRUE(store::edge_keywords(s).holds_index());
    auto other = open_file(db);
    const auto before = store::edge_keywords(s).counts();

    std::mt19937 rng(2026);
    auto any_edge = [&] { return std::to_string(1 + rng() % 420); };
    auto a_chunk = [&] {
        return fmt::format("(SELECT {} FROM causal_edges WHERE id = {})", rng() % 2 ? "from_id" : "to_id", any_edge());
    };
    auto words = [&](int n) {
        std::string t;
        for (int w = 0; w < n; ++w) t += writes.query() + " ";
        return t;
    };
    int plain = 0;  // commits another program made
    for (int step = 0; step < 80; ++step) {
        std::string sql;
        switch (rng() % 12) {
            case 0:
            case 1: sql = fmt::format("UPDATE chunks SET text = '{}' WHERE id = {}", words(2), a_chunk()); break;
            case 2:
                sql = fmt::format("UPDATE causal_edges SET task_tag = {} WHERE id = {}",
                                  std::array{"'t1'", "'t2'", "NULL", "'t9'"}[rng() % 4], any_edge());
                break;
            case 3: sql = fmt::format("UPDATE causal_edges SET valid_to = 7 WHERE id = {}", any_edge()); break;
            case 4: sql = fmt::format("UPDATE causal_edges SET valid_to = NULL WHERE id = {}", any_edge()); break;
            case 5: sql = fmt::format("DELETE FROM causal_edges WHERE id = {}", any_edge()); break;
            case 6: sql = fmt::format("UPDATE chunks SET id = id || 'x' WHERE id = {}", a_chunk()); break;
            case 7:
                // Ends left naming no row get one back.
                sql =
                    "INSERT OR IGNORE INTO chunks (id, text, created_at) SELECT from_id, 'redis back ' || id, 1"
                    " FROM causal_edges WHERE from_id NOT IN (SELECT id FROM chunks)";
                break;
            case 8:
                sql = fmt::format("UPDATE causal_edges SET from_id = {} WHERE id = {}", a_chunk(), any_edge());
                break;
            case 9:
                sql = fmt::format("UPDATE chunks SET text = 'redis tail ' || printf('%.*c', {}, 'z') WHERE id = {}",
                                  6000 + rng() % 3000, a_chunk());
                break;
            case 10: {
                const int n = 1 + static_cast<int>(rng() % 40);
                sql = fmt::format(
                    "INSERT INTO chunks (id, text, created_at) SELECT 'p{}-' || i, 'cache redis plain ' || i, 1"
                    " FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) SELECT i FROM n);"
                    "INSERT INTO bm25_index (token, chunk_id) SELECT 'redis', 'p{}-' || i"
                    " FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) SELECT i FROM n);"
                    "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at, task_tag)"
                    " SELECT 'p{}-' || i, to_id, 'caused', 1, 1, 't1' FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL"
                    " SELECT i + 1 FROM n WHERE i < {}) SELECT i FROM n), (SELECT to_id FROM causal_edges LIMIT 1)",
                    step, n, step, n, step, n);
                break;
            }
            default: record(other, writes.next()); break;
        }
        if (!sql.empty()) {
            testing_rows::write_as_another_program(db, sql);
            ++plain;
        }
        SCOPED_TRACE(fmt::format("step {}: {}", step, sql));
        for (const Tag& tag : {Tag(), Tag("t1"), Tag("t2")}) {
            for (const char* q : {"redis", "mutex tail", "cache redis plain", "loop loop twice", "nowhere", "zzz"}) {
                expect_exact(s, tag, q);
            }
        }
        store::wait_for_refreshes();
    }
    const auto after = store::edge_keywords(s).counts();
    // Most commits were laid in place; a whole read only where pages could not tell.
    EXPECT_GE(after.in_place - before.in_place, static_cast<uint64_t>(plain) * 3 / 4);
    EXPECT_LE(after.reads - before.reads, after.undescribed - before.undescribed);
    EXPECT_TRUE(store::edge_keywords(s).holds_index());
}

}  // namespace
