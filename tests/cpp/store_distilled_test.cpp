#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "corelib/store/distilled.h"
#include "corelib/store/vectors.h"
#include "corelib/util/clock.h"
#include "tests/cpp/store_rows_util.h"

namespace {

using namespace qv;
using namespace qv::testing_rows;
using llm::CausalRelation;
using llm::ExtractedMemory;
using llm::MemoryKind;

constexpr int64_t MAY_1_2024 = 1714521600;               // 2024-05-01 00:00:00 UTC
constexpr int64_t NOW = MAY_1_2024 + 86400 * 10 + 3600;  // 2024-05-11 01:00:00 UTC
constexpr int64_t MAY_11_2024 = MAY_1_2024 + 86400 * 10;

ExtractedMemory item(MemoryKind kind, std::string text, std::optional<std::string> date = "2024-05-01",
                     std::optional<std::string> supersedes = std::nullopt) {
    ExtractedMemory m;
    m.kind = kind;
    m.text = std::move(text);
    m.date = std::move(date);
    m.supersedes = std::move(supersedes);
    return m;
}

struct StoreDistilled : ::testing::Test {
    store::CausalStore s = open_mem();
    void SetUp() override { clock::set_now_for_tests(NOW); }
    void TearDown() override { clock::reset_now(); }

    store::DistillOutcome record(const ExtractedMemory& m) {
        auto r = store::record_distilled(s, m);
        if (!r.ok()) {
            ADD_FAILURE() << r.error().to_string();
            return {};
        }
        return *r;
    }
    std::string edge_text(int64_t edge, const char* column) {
        return text_of(s, fmt::format("SELECT {} FROM causal_edges WHERE id = {}", column, edge));
    }
    // Counts of every table a distilled item writes.
    std::vector<int64_t> counts() {
        return {rows(s, "chunks"), rows(s, "causal_edges"), rows(s, "bm25_index"),
                scalar(s, "SELECT COUNT(*) FROM causal_edges WHERE valid_to IS NULL")};
    }
};

TEST_F(StoreDistilled, DatedLessonBecomesOneChunkWithASelfEdge) {
    const auto out = record(item(MemoryKind::Lesson, "  Use connection pooling\n"));
    ASSERT_TRUE(out.edge_id.has_value());
    EXPECT_FALSE(out.duplicate);
    EXPECT_TRUE(out.superseded_edges.empty());
    const std::string prefix = fmt::format("distill:{}:", MAY_1_2024);
    ASSERT_EQ(out.chunk_id.substr(0, prefix.size()), prefix);
    const std::string counter = out.chunk_id.substr(prefix.size());
    EXPECT_FALSE(counter.empty());
    EXPECT_EQ(counter.find_first_not_of("0123456789"), std::string::npos);

    EXPECT_EQ(text_of(s, fmt::format("SELECT text FROM chunks WHERE id = '{}'", out.chunk_id)),
              "[2024-05-01] Use connection pooling");
    EXPECT_EQ(scalar(s, fmt::format("SELECT created_at FROM chunks WHERE id = '{}'", out.chunk_id)), MAY_1_2024);
    EXPECT_EQ(text_of(s, fmt::format("SELECT sparse_code FROM chunks WHERE id = '{}'", out.chunk_id)), "<null>");
    const int64_t e = *out.edge_id;
    EXPECT_EQ(edge_text(e, "from_id"), out.chunk_id);
    EXPECT_EQ(edge_text(e, "to_id"), out.chunk_id);
    EXPECT_EQ(edge_text(e, "relation"), "caused");
    EXPECT_EQ(edge_text(e, "confidence"), "0.7");
    EXPECT_EQ(edge_text(e, "discovered_by"), "distill");
    EXPECT_EQ(edge_text(e, "event_time"), std::to_string(MAY_1_2024));
    EXPECT_EQ(edge_text(e, "discovered_at"), std::to_string(NOW));
    EXPECT_EQ(edge_text(e, "task_tag"), "<null>");
    EXPECT_EQ(scalar(s, fmt::format("SELECT COUNT(*) FROM bm25_index WHERE chunk_id = '{}' AND token IN "
                                    "('connection', 'pooling', 'use', '2024', '05', '01')",
                                    out.chunk_id)),
              6);
}

TEST_F(StoreDistilled, KindsDatesAndRelations) {
    struct Case {
        MemoryKind kind;
        std::optional<std::string> date;
        std::optional<std::string> decision;
        std::optional<CausalRelation> relation;
        const char* text;
        const char* want_text;
        int64_t want_time;
        const char* want_relation;
        const char* want_confidence;
        const char* want_decision;  // nullptr: a self edge
    };
    const Case cases[] = {
        {MemoryKind::Event,
         "2024-05-01",
         {},
         {},
         "Team offsite",
         "[2024-05-01] Team offsite",
         MAY_1_2024,
         "caused",
         "0.6",
         nullptr},
        {MemoryKind::Preference,
         "2024-05-01",
         {},
         {},
         "Odd kind",
         "[2024-05-01] Odd kind",
         MAY_1_2024,
         "caused",
         "0.6",
         nullptr},
        {MemoryKind::Lesson,
         std::nullopt,
         {},
         {},
         "No date",
         "[2024-05-11] No date",
         MAY_11_2024,
         "caused",
         "0.7",
         nullptr},
        {MemoryKind::Lesson, "May 1st", {}, {}, "Loose date", "[May 1st] Loose date", NOW, "caused", "0.7", nullptr},
        {MemoryKind::Lesson,
         "2024-05-01 10:00",
         {},
         {},
         "Timed",
         "[2024-05-01 10:00] Timed",
         NOW,
         "caused",
         "0.7",
         nullptr},
        {MemoryKind::Causal,
         "2024-05-01",
         {},
         CausalRelation::Prevented,
         "Outage avoided",
         "[2024-05-01] Outage avoided",
         MAY_1_2024,
         "prevented",
         "0.7",
         "unknown action"},
        {MemoryKind::Causal,
         "2024-05-01",
         " Added retries ",
         {},
         "Fewer errors",
         "[2024-05-01] Fewer errors",
         MAY_1_2024,
         "caused",
         "0.7",
         " Added retries "},
        {MemoryKind::Causal, "2024-05-01", "Cache warmup", CausalRelation::CoOccurrence, "Latency dropped",
         "[2024-05-01] Latency dropped", MAY_1_2024, "co_occurrence", "0.7", "Cache warmup"},
    };
    for (const auto& c : cases) {
        auto m = item(c.kind, c.text, c.date);
        m.decision = c.decision;
        m.causal_relation = c.relation;
        const auto out = record(m);
        ASSERT_TRUE(out.edge_id.has_value()) << c.text;
        const int64_t e = *out.edge_id;
        EXPECT_EQ(text_of(s, fmt::format("SELECT text FROM chunks WHERE id = '{}'", out.chunk_id)), c.want_text);
        EXPECT_EQ(edge_text(e, "event_time"), std::to_string(c.want_time)) << c.text;
        EXPECT_EQ(edge_text(e, "relation"), c.want_relation) << c.text;
        EXPECT_EQ(edge_text(e, "confidence"), c.want_confidence) << c.text;
        EXPECT_EQ(edge_text(e, "to_id"), out.chunk_id) << c.text;
        const std::string time = std::to_string(c.want_time);
        if (c.want_decision == nullptr) {
            EXPECT_EQ(edge_text(e, "from_id"), out.chunk_id) << c.text;
            EXPECT_EQ(out.chunk_id.rfind("distill:" + time + ":", 0), 0u) << out.chunk_id;
        } else {
            const std::string from = edge_text(e, "from_id");
            EXPECT_EQ(from.rfind("distill:d" + time + ":", 0), 0u) << from;
            EXPECT_EQ(out.chunk_id.rfind("distill:o" + time + ":", 0), 0u) << out.chunk_id;
            EXPECT_EQ(text_of(s, fmt::format("SELECT text FROM chunks WHERE id = '{}'", from)), c.want_decision);
        }
    }
}

TEST_F(StoreDistilled, SameItemTwiceIsADuplicate) {
    const auto first = record(item(MemoryKind::Lesson, "Pin the toolchain"));
    const auto before = counts();
    const auto second = record(item(MemoryKind::Lesson, " Pin the toolchain "));
    EXPECT_TRUE(second.duplicate);
    EXPECT_FALSE(second.edge_id.has_value());
    EXPECT_EQ(second.chunk_id, first.chunk_id);
    EXPECT_EQ(counts(), before);
}

TEST_F(StoreDistilled, SupersedesRetiresTheMatchingEdgeAndLeavesANote) {
    const int64_t old = add_decision(s, "1", "Use Redis as cache layer", "fast", MAY_1_2024 - 86400);
    const int64_t unrelated = add_decision(s, "2", "Use Postgres for storage", "ok", MAY_1_2024 - 86400);
    const auto out = record(item(MemoryKind::Lesson, "Use memcached now", "2024-05-01", "redis cache"));
    ASSERT_TRUE(out.edge_id.has_value());
    EXPECT_EQ(out.superseded_edges, std::vector<int64_t>{old});
    EXPECT_EQ(edge_text(old, "valid_to"), std::to_string(NOW));
    EXPECT_EQ(edge_text(old, "superseded_by"), std::to_string(*out.edge_id));
    EXPECT_EQ(edge_text(unrelated, "valid_to"), "<null>");

    const std::string note_text = "[2024-05-01] Cancelled/superseded: Use Redis as cache layer";
    EXPECT_EQ(scalar(s, fmt::format("SELECT COUNT(*) FROM chunks WHERE text = '{}' AND id LIKE 'distill:{}:%'",
                                    note_text, MAY_1_2024)),
              1);
    EXPECT_EQ(text_of(s, fmt::format("SELECT ce.confidence FROM causal_edges ce JOIN chunks c ON c.id = ce.from_id "
                                     "WHERE c.text = '{}' AND ce.to_id = ce.from_id",
                                     note_text)),
              "0.6");
}

TEST_F(StoreDistilled, WhatIsNeverRetired) {
    struct Case {
        const char* name;
        const char* decision;
        int64_t event_time;
        ExtractedMemory m;
        bool retired;
    };
    const int64_t before = MAY_1_2024 - 86400;
    const Case cases[] = {
        {"one keyword", "Use Redis as cache layer", before,
         item(MemoryKind::Lesson, "x1", "2024-05-01", "redis 2024 6379"), false},
        {"earlier cancellation", "Redis cache is no longer used", before,
         item(MemoryKind::Lesson, "x2", "2024-05-01", "redis cache"), false},
        {"newer edge", "Use Redis as cache layer", MAY_1_2024 + 1,
         item(MemoryKind::Lesson, "x3", "2024-05-01", "redis cache"), false},
        {"same date", "Offsite 2024-06-10 booked in Lisbon", before,
         item(MemoryKind::Event, "The offsite on 2024-06-10 in Lisbon is cancelled"), false},
        {"other date", "Offsite 2024-07-01 booked in Lisbon", before,
         item(MemoryKind::Event, "The offsite on 2024-06-10 in Lisbon is cancelled"), true},
        {"low overlap", "Redis cache layer with sharding replicas failover monitoring", before,
         item(MemoryKind::Lesson, "x4", "2024-05-01", "redis cache postgres mysql kafka"), false},
    };
    for (const auto& c : cases) {
        auto fresh = open_mem();
        s = fresh;
        const int64_t edge = add_decision(s, "1", c.decision, "done", c.event_time);
        const auto out = record(c.m);
        EXPECT_EQ(edge_text(edge, "valid_to") != "<null>", c.retired) << c.name;
        EXPECT_EQ(out.superseded_edges.size(), c.retired ? 1u : 0u) << c.name;
    }
}

TEST_F(StoreDistilled, CausalItemNeverRetiresItsOwnEdge) {
    auto m = item(MemoryKind::Causal, "Redis cache removed, latency fine");
    m.decision = "Drop the Redis cache layer";  // would qualify if it were a candidate
    const auto out = record(m);
    ASSERT_TRUE(out.edge_id.has_value());
    EXPECT_TRUE(out.superseded_edges.empty());
    EXPECT_EQ(edge_text(*out.edge_id, "valid_to"), "<null>");
}

// A failure anywhere inside the call leaves nothing behind, and the retry
// then writes the item whole instead of reporting it as a duplicate.
TEST_F(StoreDistilled, FailureMidCallLeavesNothingAndRetrySucceeds) {
    struct Case {
        const char* name;
        const char* trigger;
        ExtractedMemory m;
        size_t want_superseded;
    };
    const auto causal = [] {
        auto m = item(MemoryKind::Causal, "Latency halved");
        m.decision = "Enable HTTP keepalive";
        return m;
    }();
    const Case cases[] = {
        {"edge insert", "BEFORE INSERT ON causal_edges", item(MemoryKind::Lesson, "Keep builds hermetic"), 0},
        {"outcome chunk", "BEFORE INSERT ON chunks WHEN NEW.id LIKE 'distill:o%'", causal, 0},
        {"postings", "BEFORE INSERT ON bm25_index WHEN NEW.token = 'hermetic'",
         item(MemoryKind::Lesson, "Keep builds hermetic"), 0},
        {"cancellation note", "BEFORE INSERT ON chunks WHEN NEW.text LIKE '%Cancelled/superseded%'",
         item(MemoryKind::Lesson, "Use memcached now", "2024-05-01", "redis cache"), 1},
    };
    for (const auto& c : cases) {
        s = open_mem();
        const int64_t old = add_decision(s, "1", "Use Redis as cache layer", "fast", MAY_1_2024 - 86400);
        exec(s, fmt::format("CREATE TRIGGER inject {} BEGIN SELECT RAISE(ABORT, 'injected failure'); END", c.trigger));
        const auto before = counts();
        auto failed = store::record_distilled(s, c.m);
        ASSERT_FALSE(failed.ok()) << c.name;
        EXPECT_NE(failed.error().to_string().find("injected failure"), std::string::npos) << c.name;
        EXPECT_EQ(counts(), before) << c.name;
        EXPECT_EQ(edge_text(old, "valid_to"), "<null>") << c.name;

        exec(s, "DROP TRIGGER inject");
        const auto retry = record(c.m);
        EXPECT_FALSE(retry.duplicate) << c.name;
        ASSERT_TRUE(retry.edge_id.has_value()) << c.name;
        EXPECT_EQ(retry.superseded_edges.size(), c.want_superseded) << c.name;
        EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM chunks WHERE text LIKE '%Cancelled/superseded%'"),
                  static_cast<int64_t>(c.want_superseded))
            << c.name;
    }
}

TEST_F(StoreDistilled, TakenChunkIdsAreSkipped) {
    for (uint64_t taken : {3, 4}) {
        s = open_mem();
        const uint64_t next = store::CHUNK_ID_COUNTER.load();
        for (uint64_t k = 0; k < taken; ++k) {
            add_chunk(s, fmt::format("distill:{}:{}", MAY_1_2024, next + k), fmt::format("taken {}", k));
        }
        auto r = store::record_distilled(s, item(MemoryKind::Lesson, "Retry ids"));
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(r->chunk_id, fmt::format("distill:{}:{}", MAY_1_2024, next + taken));
    }
    // When every id is refused, nothing of the item is left.
    s = open_mem();
    exec(s, "CREATE UNIQUE INDEX one_per_time ON chunks(created_at)");
    add_chunk(s, "other", "same time", MAY_1_2024);
    const auto before = counts();
    auto r = store::record_distilled(s, item(MemoryKind::Lesson, "Retry ids"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "chunk id collision after 4 retries");
    EXPECT_EQ(counts(), before);
}

TEST(StoreDistilledText, MentionedDates) {
    using Set = std::set<std::string>;
    const struct {
        const char* text;
        Set want;
    } cases[] = {
        {"[2024-01-01] moved to 2024-01-15, not 2024-01-150", {"2024-01-15"}},
        {"  [2024-01-01] then 2024-01-01", {"2024-01-01"}},
        {"[2024-01-01]no blank after the bracket", {"2024-01-01"}},
        {"2024-02-30 and 2024-02-29 and 2023-02-29", {"2024-02-29"}},
        {"12024-03-01 x2024-03-02 2024-03-03x", {"2024-03-02", "2024-03-03"}},
        {"2024-3-4 and 2024/03/04", {}},
        {"twice 2025-12-31 2025-12-31", {"2025-12-31"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(store::mentioned_dates(c.text), c.want) << c.text;
}

TEST(StoreDistilledText, TokenOverlapAndCancellation) {
    using V = std::vector<std::string>;
    EXPECT_DOUBLE_EQ(store::token_overlap(V{"a", "b", "c"}, V{"b", "c", "d", "e"}), 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(store::token_overlap(V{"a", "a", "b"}, V{"a"}), 1.0);
    EXPECT_EQ(store::token_overlap(V{}, V{"a"}), 0.0);
    EXPECT_EQ(store::shared_token_count(V{"tabs", "indentation", "editor", "tabs"}, V{"indentation", "tabs"}), 2u);

    const struct {
        const char* text;
        bool want;
    } cases[] = {
        {"We NO LONGER use it", true}, {"feature removed", true}, {"unremovedness", true},
        {"Game over now", true},       {"overdue task", false},   {"CANCELED trip", true},
        {"use A instead of B", true},  {"moved on to Go", true},  {"kept as is", false},
        {"ÜBER over-the-top", false},
    };
    for (const auto& c : cases) EXPECT_EQ(store::is_cancellation(c.text), c.want) << c.text;
}

TEST_F(StoreDistilled, SessionTranscriptAndStamp) {
    exec(s,
         "INSERT INTO session_logs (id, session_id, turn_index, speaker, text, event_time) VALUES "
         "('t3', 7, 2, 'user', 'third', 1), ('t1', 7, 0, 'user', 'first', 1), "
         "('t2', 7, 1, 'assistant', 'second', 1), ('x1', 8, 0, 'user', 'other', 1)");
    auto turns = store::session_transcript(s, 7);
    ASSERT_TRUE(turns.ok()) << turns.error().to_string();
    ASSERT_EQ(turns->size(), 3u);
    EXPECT_EQ((*turns)[0].text, "first");
    EXPECT_EQ((*turns)[1].speaker, "assistant");
    EXPECT_EQ((*turns)[2].text, "third");
    EXPECT_TRUE(store::session_transcript(s, 99).value().empty());

    ASSERT_TRUE(store::mark_session_distilled(s, 7).ok());
    ASSERT_TRUE(store::mark_session_distilled(s, 99).ok());
    EXPECT_EQ(scalar(s, fmt::format("SELECT COUNT(*) FROM session_logs WHERE distilled_at = {}", NOW)), 3);
    EXPECT_EQ(text_of(s, "SELECT distilled_at FROM session_logs WHERE id = 'x1'"), "<null>");
}

TEST_F(StoreDistilled, LoggedTurnsKeepTheirFirstWriteAndOnlyTurnZeroCarriesTheVector) {
    using Turns = std::vector<store::SessionTurn>;
    const std::vector<float> v = {0.5f, -1.0f};
    ASSERT_TRUE(store::log_session_turns(s, 42, Turns{{"user", "première"}, {"bot", "two"}}, 100, v).ok());
    // Again with more turns, other texts and no vector: only turn 2 is new.
    ASSERT_TRUE(
        store::log_session_turns(s, 42, Turns{{"user", "x"}, {"bot", "y"}, {"user", "three"}}, 200, std::nullopt).ok());
    EXPECT_EQ(text_of(s,
                      "SELECT group_concat(id || '=' || text || '@' || event_time, ' ') FROM "
                      "(SELECT * FROM session_logs ORDER BY turn_index)"),
              "42:0=première@100 42:1=two@100 42:2=three@200");
    EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM session_logs WHERE embedding IS NOT NULL"), 1);
    auto blob = store::session_embedding_blob(s, 42);
    ASSERT_TRUE(blob.ok() && *blob) << (blob.ok() ? "no blob" : blob.error().to_string());
    EXPECT_EQ(store::decode_vector(**blob).value(), v);
    EXPECT_FALSE(store::session_embedding_blob(s, 43).value().has_value());
}

TEST_F(StoreDistilled, PendingSessionsComeOldestFirstUpToTheLimit) {
    exec(s,
         "INSERT INTO session_logs (id, session_id, turn_index, speaker, text, event_time, distilled_at) VALUES "
         "('a0', 1, 0, 'u', 't', 300, NULL), ('a1', 1, 1, 'u', 't', 50, NULL), "
         "('b0', 2, 0, 'u', 't', 100, NULL), ('c0', 3, 0, 'u', 't', 10, 5), ('d0', 4, 0, 'u', 't', 200, NULL)");
    EXPECT_EQ(store::pending_sessions(s, 10).value(), (std::vector<int64_t>{1, 2, 4}));
    EXPECT_EQ(store::pending_sessions(s, 2).value(), (std::vector<int64_t>{1, 2}));
}

}  // namespace
