#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "corelib/memory/live_edge_cache.h"
#include "corelib/store/edges.h"
#include "corelib/store/postings.h"
#include "corelib/store/refresh_beside.h"
#include "tests/cpp/graph_rows_util.h"

using namespace qv;
using namespace qv::testing_graph;

namespace {

// id, from, to, confidence, and whether the edge's whole row (which joins
// both chunk rows) can be read.
using Ends = std::vector<std::tuple<int64_t, std::string, std::string, double, bool>>;

// One look-up through the cache and the same look-up in SQL, on one connection.
struct Look {
    std::optional<Ends> cached;
    Ends sql;
};

Look look(memory::LiveEdgeCache& cache, const store::CausalStore& s, const std::optional<std::string>& tag) {
    const std::vector<std::string_view> ids = {"d1", "o1", "d2", "o2", "d3"};
    auto pc = s.conn();
    EXPECT_TRUE(pc.ok());
    Look out;
    if (auto c = cache.ends_touching(s, **pc, ids, tag)) {
        out.cached.emplace();
        for (size_t i = 0; i < c->ends.size(); ++i) {
            const auto& e = c->ends[i];
            out.cached->emplace_back(e.id, e.from_id, e.to_id, e.confidence, c->joinable[i]);
        }
        std::sort(out.cached->begin(), out.cached->end());
    }
    auto q = store::live_edge_ends_touching(**pc, ids, tag);
    EXPECT_TRUE(q.ok()) << q.error().to_string();
    if (!q.ok()) return out;
    for (const auto& e : *q) {
        auto row = store::edges_by_ids(**pc, std::vector<int64_t>{e.id});
        EXPECT_TRUE(row.ok());
        out.sql.emplace_back(e.id, e.from_id, e.to_id, e.confidence, row.ok() && row->size() == 1);
    }
    std::sort(out.sql.begin(), out.sql.end());
    return out;
}

// Looks up until the cache starts reading a copy beside, and waits for it;
// every answer it gives must be the SQL's.
void warm(memory::LiveEdgeCache& cache, const store::CausalStore& s) {
    for (uint32_t i = 0; i <= memory::kQuietLookupsBeforeCopy + 1; ++i) {
        for (const auto& tag : {std::optional<std::string>(), std::optional<std::string>("t1")}) {
            auto l = look(cache, s, tag);
            if (l.cached) {
                EXPECT_EQ(*l.cached, l.sql);
            }
        }
    }
    store::wait_for_refreshes();
    ASSERT_TRUE(cache.holds_copy());
}

// d1 -> o1 (t1), d1 -> o2 (t1), d2 -> o2 (t2), d2 -> o1 retired (t1),
// o9 -> d3 (no tag), d3 -> "gone" (t1; no such chunk row).
void seed(const store::CausalStore& s) {
    for (const char* id : {"d1", "o1", "d2", "o2", "d3", "o9"}) add_chunk(s, id, std::string("text ") + id, 1);
    add_edge(s, "d1", "o1", "caused", 0.9, 10, "t1");
    add_edge(s, "d1", "o2", "enabled", 0.6, 11, "t1");
    add_edge(s, "d2", "o2", "caused", 0.7, 12, "t2");
    add_edge(s, "d2", "o1", "prevented", 0.8, 13, "t1", 100);
    add_edge(s, "o9", "d3", "caused", 0.5, 14);
    exec(s, "PRAGMA foreign_keys=OFF");
    add_edge(s, "d3", "gone", "caused", 0.5, 15, "t1");
    exec(s, "PRAGMA foreign_keys=ON");
}

// A seeded file store and a cache that holds its copy.
struct Warmed {
    TempDir dir;
    std::optional<store::CausalStore> s;
    memory::LiveEdgeCache cache;
};

void open_seeded(Warmed& w) {
    auto s = store::CausalStore::open(w.dir.db());
    ASSERT_TRUE(s.ok());
    w.s = *s;
    seed(*w.s);
}

void warm_new(Warmed& w) {
    ASSERT_NO_FATAL_FAILURE(open_seeded(w));
    warm(w.cache, *w.s);
}

}  // namespace

// Whatever changes an edge's ends, tag, confidence, validity or chunk rows,
// whether committed by another connection or by the searching connection
// itself, the copy stops answering at once and the next copy holds it.
TEST(LiveEdgeCache, AnyEdgeWriteStopsTheCopyUntilItIsReadAgain) {
    struct Case {
        const char* name;
        std::string sql;
    };
    const std::vector<Case> cases = {
        {"retire", "UPDATE causal_edges SET valid_to = 50 WHERE id = 1"},
        {"revive", "UPDATE causal_edges SET valid_to = NULL WHERE id = 4"},
        {"delete", "DELETE FROM causal_edges WHERE id = 2"},
        {"confidence", "UPDATE causal_edges SET confidence = 0.1 WHERE id = 3"},
        {"retag", "UPDATE causal_edges SET task_tag = 't1' WHERE id = 5"},
        {"chunk row removed", "PRAGMA foreign_keys=OFF; DELETE FROM chunks WHERE id = 'o9'; PRAGMA foreign_keys=ON"},
        {"chunk row added", "INSERT INTO chunks (id, text, created_at) VALUES ('gone', 'back', 1)"},
        {"new edge",
         "INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, discovered_at, "
         "task_tag) VALUES ('d3', 'o2', 'caused', 0.4, 15, 15, 't1')"},
    };
    for (const auto& c : cases) {
        for (bool other_connection : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (other_connection ? " by another connection" : " by the same pool"));
            Warmed w;
            ASSERT_NO_FATAL_FAILURE(warm_new(w));
            auto& s = w.s;
            auto& cache = w.cache;
            auto both = [&] {
                return std::pair(look(cache, *s, std::nullopt).sql, look(cache, *s, std::string("t1")).sql);
            };
            const auto before = both();

            if (other_connection) {
                auto other = store::CausalStore::open(w.dir.db());
                ASSERT_TRUE(other.ok());
                exec(*other, c.sql);
            } else {
                exec(*s, c.sql);  // the one idle connection: the one the look-ups use
            }
            for (const auto& tag : {std::optional<std::string>(), std::optional<std::string>("t1")}) {
                EXPECT_FALSE(look(cache, *s, tag).cached.has_value());
            }
            warm(cache, *s);
            for (const auto& tag : {std::optional<std::string>(), std::optional<std::string>("t1")}) {
                auto l = look(cache, *s, tag);
                ASSERT_TRUE(l.cached.has_value());
                EXPECT_EQ(*l.cached, l.sql);
            }
            EXPECT_NE(both(), before);  // the case changes what the look-up finds
        }
    }
}

// The searches' own commits (access counts, audit rows) leave the copy
// answering; the same statement outside recall bookkeeping does not.
TEST(LiveEdgeCache, RecallBookkeepingKeepsTheCopy) {
    Warmed w;
    ASSERT_NO_FATAL_FAILURE(warm_new(w));
    auto& s = w.s;
    auto& cache = w.cache;

    s->queue_access(*store::read_content_id(*s), 1);  // drained, and committed, by the next checkout
    auto l = look(cache, *s, std::nullopt);
    EXPECT_EQ(count_rows(*s, "SELECT access_count FROM causal_edges WHERE id = 1"), 1);
    ASSERT_TRUE(l.cached.has_value());
    EXPECT_EQ(*l.cached, l.sql);

    {
        const store::RecallBookkeepingScope bookkeeping;
        s->queue_access(*store::read_content_id(*s), 2);
        ASSERT_TRUE(s->write_with_accesses([](sqlite::Connection& conn) {
                         return conn.exec(
                             "INSERT INTO recall_audit (created_at, query, server, mode, seeds_json, "
                             "activated_nodes, max_hop, results_json, latency_ms, result_count) VALUES (2, 'q', "
                             "'core', 'spread', '[]', 0, 0, '[]', 0.1, 0)");
                     }).ok());
    }
    EXPECT_EQ(count_rows(*s, "SELECT access_count FROM causal_edges WHERE id = 2"), 1);
    EXPECT_TRUE(look(cache, *s, std::nullopt).cached.has_value());
    exec(*s, "UPDATE causal_edges SET access_count = access_count + 1 WHERE id = 2");
    EXPECT_FALSE(look(cache, *s, std::nullopt).cached.has_value());
}

namespace {

// Every field of an edge row, for comparing whole rows.
auto fields(const store::CausalEdge& e) {
    return std::tuple(e.id, e.from_id, e.from_text, e.to_id, e.to_text, e.relation, e.confidence, e.task_tag,
                      e.event_time, e.valid_to, e.access_count, e.last_accessed_at, e.discovered_by, e.discovered_at,
                      e.outcome_polarity, e.superseded_by, e.context_fingerprint, e.context_text, e.influenced_by);
}
using Rows = std::vector<decltype(fields(store::CausalEdge{}))>;

// The shown rows of edges 1, 2 and 3 through the copy (nullopt when it does
// not answer) and in SQL, on one connection.
std::pair<std::optional<Rows>, Rows> shown_rows(memory::LiveEdgeCache& cache, const store::CausalStore& s) {
    const std::vector<int64_t> ids = {3, 1, 2};
    auto pc = s.conn();
    EXPECT_TRUE(pc.ok());
    std::pair<std::optional<Rows>, Rows> out;
    if (auto rows = cache.rows_with_texts(s, **pc, ids)) {
        out.first.emplace();
        for (const auto& e : *rows) out.first->push_back(fields(e));
    }
    auto sql = store::edges_by_ids(**pc, ids);
    EXPECT_TRUE(sql.ok());
    if (sql.ok()) {
        for (int64_t id : ids) {
            for (const auto& e : *sql) {
                if (e.id == id) out.second.push_back(fields(e));
            }
        }
    }
    return out;
}

}  // namespace

// The rows a recall shows take their chunk texts from the copy only while it
// holds: a changed text, whoever commits it, is never shown from the copy,
// while the searches' own access counts are read afresh from the rows.
TEST(LiveEdgeCache, ShownRowsTakeTheCopysTextsOnlyWhileItHolds) {
    const std::string rename = "UPDATE chunks SET text = 'renamed' WHERE id = 'o1'";
    for (int writer = 0; writer < 3; ++writer) {
        const char* names[] = {"another connection", "the same pool", "recall bookkeeping"};
        SCOPED_TRACE(names[writer]);
        Warmed w;
        ASSERT_NO_FATAL_FAILURE(warm_new(w));
        auto& s = *w.s;
        auto before = shown_rows(w.cache, s);
        ASSERT_TRUE(before.first.has_value());
        EXPECT_EQ(*before.first, before.second);

        if (writer == 0) {
            auto other = store::CausalStore::open(w.dir.db());
            ASSERT_TRUE(other.ok());
            exec(*other, rename);
        } else if (writer == 1) {
            exec(s, rename);
        } else {
            s.queue_access(*store::read_content_id(s),
                           std::vector<int64_t>{1, 3});  // committed by the next checkout, as a search's
        }
        auto after = shown_rows(w.cache, s);
        EXPECT_NE(after.second, before.second);
        if (writer == 2) {
            ASSERT_TRUE(after.first.has_value());
            EXPECT_EQ(*after.first, after.second);
        } else {
            EXPECT_FALSE(after.first.has_value());
            warm(w.cache, s);
            after = shown_rows(w.cache, s);
            ASSERT_TRUE(after.first.has_value());
            EXPECT_EQ(*after.first, after.second);
            EXPECT_EQ(std::get<4>(after.second[1]), "renamed");
        }
    }
}

namespace {

const std::vector<std::string> kTokens = {"alpha", "beta", "gamma", "zeta"};

// Each token's posted ids through the copy (nullopt when it does not
// answer) and as PostingCursor streams them, on one connection.
using Streams = std::vector<std::vector<std::string>>;
std::pair<std::optional<Streams>, Streams> postings(memory::LiveEdgeCache& cache, const store::CausalStore& s) {
    auto pc = s.conn();
    EXPECT_TRUE(pc.ok());
    std::pair<std::optional<Streams>, Streams> out;
    if (auto lists = cache.postings(s, **pc, std::vector<std::string_view>(kTokens.begin(), kTokens.end()))) {
        out.first.emplace();
        for (const auto& ranks : lists->ranks) {
            auto& ids = out.first->emplace_back();
            for (uint32_t r : ranks) ids.emplace_back(lists->id(r));
        }
    }
    for (const auto& t : kTokens) {
        auto& ids = out.second.emplace_back();
        auto cursor = store::PostingCursor::open(**pc, t);
        EXPECT_TRUE(cursor.ok());
        if (!cursor.ok()) continue;
        while (cursor->live()) {
            ids.push_back(cursor->current());
            if (!cursor->advance().ok()) break;
        }
    }
    return out;
}

void add_postings(const store::CausalStore& s) {
    exec(s,
         "INSERT INTO bm25_index (token, chunk_id) VALUES ('alpha', 'd1'), ('alpha', 'o10'), ('alpha', 'o9'), "
         "('alpha', 'fact:3'), ('beta', 'o9'), ('gamma', 'd2'), ('gamma', 'd1')");
}

}  // namespace

// The keyword postings answer from the copy, in the cursors' order, only
// while it holds: a posting written by another connection or by the pool
// itself stops them until the copy is read again; the searches' own
// bookkeeping does not. A posting that is not text keeps them in SQL.
TEST(LiveEdgeCache, PostingsAnswerFromTheCopyOnlyWhileItHolds) {
    struct Case {
        const char* name;
        std::string sql;
        bool other_connection;
        bool stops;
    };
    const std::string added = "INSERT INTO bm25_index (token, chunk_id) VALUES ('zeta', 'o2'), ('beta', 'd10')";
    const std::string removed = "DELETE FROM bm25_index WHERE token = 'alpha' AND chunk_id = 'o9'";
    const std::vector<Case> cases = {
        {"added by another connection", added, true, true},
        {"added by the pool", added, false, true},
        {"removed by another connection", removed, true, true},
        {"recall bookkeeping", "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Warmed w;
        ASSERT_NO_FATAL_FAILURE(open_seeded(w));
        add_postings(*w.s);
        warm(w.cache, *w.s);
        auto before = postings(w.cache, *w.s);
        ASSERT_TRUE(before.first.has_value());
        EXPECT_EQ(*before.first, before.second);
        EXPECT_EQ(before.second[0], (std::vector<std::string>{"d1", "fact:3", "o10", "o9"}));

        if (c.sql.empty()) {
            w.s->queue_access(*store::read_content_id(*w.s),
                              std::vector<int64_t>{1, 2});  // committed by the next checkout, as a search's
        } else if (c.other_connection) {
            auto other = store::CausalStore::open(w.dir.db());
            ASSERT_TRUE(other.ok());
            exec(*other, c.sql);
        } else {
            exec(*w.s, c.sql);
        }
        auto after = postings(w.cache, *w.s);
        EXPECT_EQ(after.second != before.second, c.stops);
        if (!c.stops) {
            ASSERT_TRUE(after.first.has_value());
            EXPECT_EQ(*after.first, after.second);
            continue;
        }
        EXPECT_FALSE(after.first.has_value());
        warm(w.cache, *w.s);
        after = postings(w.cache, *w.s);
        ASSERT_TRUE(after.first.has_value());
        EXPECT_EQ(*after.first, after.second);
    }

    Warmed w;
    ASSERT_NO_FATAL_FAILURE(open_seeded(w));
    add_postings(*w.s);
    exec(*w.s, "INSERT INTO bm25_index (token, chunk_id) VALUES ('beta', x'6431')");
    warm(w.cache, *w.s);
    EXPECT_FALSE(postings(w.cache, *w.s).first.has_value());
}

// An in-memory store has no data_version to trust across its connections'
// commits: its look-ups always run in SQL.
TEST(LiveEdgeCache, InMemoryStoreNeverCopies) {
    auto s = store::CausalStore::open_in_memory();
    ASSERT_TRUE(s.ok());
    seed(*s);
    memory::LiveEdgeCache cache;
    for (uint32_t i = 0; i <= memory::kQuietLookupsBeforeCopy + 1; ++i) {
        EXPECT_FALSE(look(cache, *s, std::nullopt).cached.has_value());
    }
    EXPECT_FALSE(cache.holds_copy());
}

// A copy read beside its look-ups answers for the state of the look-up
// that asked for it: a commit between that look-up and the read (held here
// until after it, so the copy holds the commit) keeps it from answering,
// whoever commits; the searches' bookkeeping meanwhile does not.
TEST(LiveEdgeCache, ACopyReadBesideAnswersForItsLookUpsStateOnly) {
    struct Case {
        const char* name;
        std::string sql;  // empty: a search's access counts
        bool other_connection;
        bool answers;
    };
    const std::vector<Case> cases = {
        {"recall bookkeeping", "", false, true},
        {"an edge retired by another connection", "UPDATE causal_edges SET valid_to = 50 WHERE id = 1", true, false},
        {"a confidence changed by the pool", "UPDATE causal_edges SET confidence = 0.1 WHERE id = 3", false, false},
        {"a chunk renamed by another connection", "UPDATE chunks SET text = 'renamed' WHERE id = 'o1'", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Warmed w;
        ASSERT_NO_FATAL_FAILURE(open_seeded(w));
        add_postings(*w.s);
        auto& s = *w.s;
        {
            store::RefreshHoldForTests hold;
            for (uint32_t i = 0; i <= memory::kQuietLookupsBeforeCopy; ++i) {
                EXPECT_FALSE(look(w.cache, s, std::nullopt).cached.has_value());
            }
            ASSERT_EQ(hold.queued(), 1u);
            if (c.sql.empty()) {
                s.queue_access(*store::read_content_id(s), std::vector<int64_t>{1, 3});
            } else if (c.other_connection) {
                auto other = store::CausalStore::open(w.dir.db());
                ASSERT_TRUE(other.ok());
                exec(*other, c.sql);
            } else {
                exec(s, c.sql);
            }
            ASSERT_TRUE(s.conn().ok());  // commits the queued accesses
            hold.release();
        }
        ASSERT_TRUE(w.cache.holds_copy());
        for (const auto& tag : {std::optional<std::string>(), std::optional<std::string>("t1")}) {
            auto l = look(w.cache, s, tag);
            EXPECT_EQ(l.cached.has_value(), c.answers);
            if (l.cached) {
                EXPECT_EQ(*l.cached, l.sql);
            }
        }
        auto rows = shown_rows(w.cache, s);
        EXPECT_EQ(rows.first.has_value(), c.answers);
        if (rows.first) {
            EXPECT_EQ(*rows.first, rows.second);
        }
        auto posted = postings(w.cache, s);
        EXPECT_EQ(posted.first.has_value(), c.answers);
        if (posted.first) {
            EXPECT_EQ(*posted.first, posted.second);
        }
    }
}
