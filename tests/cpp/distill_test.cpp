/*
 * Checks distill_session, store_memories and session_date against an in-memory store and a fake
 * model server. Each session test writes session_logs rows with add_turn, calls run, then reads
 * back the returned outcome, the prompts the server received and the distilled_at stamps. A run
 * without an embedding extracts at once, while one with an embedding first needs a similar session
 * that is already distilled. The clock is frozen, so rows stamped by a run can be told from rows
 * seeded as distilled earlier.
 */
#include "corelib/distill/distill.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "corelib/store/vectors.h"
#include "tests/cpp/decision_util.h"
#include "tests/cpp/retry_clock_fixture.h"
#include "tests/cpp/support/error_text.h"
#include "tests/cpp/support/fake_server.h"
#include "tests/cpp/support/scoped_env.h"

namespace qv::distill {
namespace {

using nlohmann::json;
using qv::testing::FakeServer;
using qv::testing::IsolatedSettings;
using testing_causal::FixedNow;
using testing_rows::open_mem;
using testing_rows::scalar;
using testing_rows::text_of;

// Differs from the seeded stamp 5, so a count of distilled_at = NOW finds just the rows the run
// stamped.
constexpr int64_t NOW = 1800000000;

// One turn of session_logs; `embedding` only on turn 0 of a session.
void add_turn(const store::CausalStore& s, int64_t session, int turn, const std::string& text,
              std::optional<std::vector<uint8_t>> embedding = std::nullopt,
              std::optional<int64_t> distilled = std::nullopt, int64_t event_time = 1000) {
    auto pc = s.conn();
    auto st = (*pc)->prepare(
        "INSERT INTO session_logs (id, session_id, turn_index, speaker, text, event_time, embedding, distilled_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    ASSERT_TRUE(st.ok());
    const std::string id = fmt::format("{}-{}", session, turn);
    ASSERT_TRUE(st->bind_all(id, session, turn, turn % 2 ? "assistant" : "user", text, event_time).ok());
    // Parameter 7 stays unbound without an embedding, and SQLite reads an unbound parameter as
    // NULL.
    if (embedding) {
        ASSERT_TRUE(st->bind(7, sqlite::Blob(*embedding)).ok());
    }
    ASSERT_TRUE(st->bind(8, distilled).ok());
    auto done = st->execute();
    ASSERT_TRUE(done.ok()) << done.error().to_string();
}

std::vector<uint8_t> blob(std::vector<float> v) { return store::encode_vector(v); }

std::vector<float> repeated(float x, size_t n) { return std::vector<float>(n, x); }

class Distill : public ::testing::Test {
protected:
    // The conversation text of the extractor requests received so far.
    std::vector<std::string> extractor_inputs() {
        std::vector<std::string> out;
        // messages[1] is the second chat message of a request, the one holding the date and the
        // turns.
        for (const auto& r : fake_.requests())
            out.push_back(json::parse(std::string(r["body"]))["messages"][1]["content"]);
        return out;
    }
    Result<DistillOutcome> run(int64_t session, std::optional<std::vector<float>> embedding, float threshold = 0.6f) {
        std::optional<std::span<const float>> e;
        if (embedding) e = std::span<const float>(*embedding);
        return distill_session(store_, settings_, "2025-01-02", session, e, threshold);
    }

    FixedNow now_{NOW};
    IsolatedSettings iso_;
    FakeServer fake_{8, R"([{"kind": "lesson", "text": "Keep logs small"}])"};
    // Reads fake_.base_url(), so fake_ has to be declared, and thus constructed, before it.
    llm::LlmSettings settings_{fake_.base_url(), "k", "m"};
    store::CausalStore store_ = open_mem();
};

TEST_F(Distill, EagerExtractsStoresAndStamps) {
    // Inserted in reverse; the expected prompt still has turn 0 first, so the order comes from
    // turn_index and not from insertion.
    add_turn(store_, 7, 1, "second");
    add_turn(store_, 7, 0, "first");
    auto out = run(7, std::nullopt);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_TRUE(out->distilled);
    EXPECT_EQ(out->matched_session, std::nullopt);
    ASSERT_EQ(out->memories.size(), 1u);
    EXPECT_EQ(extractor_inputs(),
              std::vector<std::string>{"Session date: 2025-01-02\n\nConversation:\nuser: first\nassistant: second\n"});
    EXPECT_EQ(scalar(store_, fmt::format("SELECT COUNT(*) FROM session_logs WHERE distilled_at = {}", NOW)), 2);
    EXPECT_EQ(scalar(store_, "SELECT COUNT(*) FROM chunks WHERE text LIKE '%Keep logs small'"), 1);

    // A session without rows: the extractor sees no turns, nothing is stamped.
    auto empty = run(99, std::nullopt);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->distilled);
    EXPECT_EQ(extractor_inputs().back(), "Session date: 2025-01-02\n\nConversation:\n");
}

TEST_F(Distill, RecurrenceCheckPicksTheMatch) {
    // Distilled candidates, in session order: 1 and 3 tie at the top.
    add_turn(store_, 1, 0, "one", blob({1, 0, 0}), 5);
    add_turn(store_, 2, 0, "two", blob({0, 1, 0}), 5);
    // Cosine ignores length: {2, 0, 0} against {1, 0, 0} is 2 / (2 * 1) = 1, the same as session
    // 1, and the later session wins the tie.
    add_turn(store_, 3, 0, "three", blob({2, 0, 0}), 5);
    // Ten bytes are two floats and a half, so this blob yields no vector to compare.
    add_turn(store_, 4, 0, "ten bytes", std::vector<uint8_t>(10, 1), 5);
    add_turn(store_, 5, 0, "pending", blob({1, 0, 0}));  // not distilled: never a candidate
    add_turn(store_, 9, 0, "mine", blob({1, 0, 0}));
    add_turn(store_, 9, 1, "mine too");
    add_turn(store_, 3, 1, "three again", std::nullopt, 5);

    auto out = run(9, std::vector<float>{1, 0, 0});
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_TRUE(out->distilled);
    EXPECT_EQ(out->matched_session, std::optional<int64_t>(3));
    EXPECT_EQ(out->similarity, std::optional<float>(1.0f));
    EXPECT_EQ(extractor_inputs(), std::vector<std::string>{
                                      "Session date: 2025-01-02\n\nConversation:\nuser: three\nassistant: three again\n"
                                      "user: mine\nassistant: mine too\n"});
    // Both turns of session 9 and both of the match get the new stamp. Session 3 thus leaves the
    // count of 5s, where sessions 1, 2 and 4 remain.
    EXPECT_EQ(scalar(store_, fmt::format("SELECT COUNT(*) FROM session_logs WHERE distilled_at = {}", NOW)), 4);
    EXPECT_EQ(scalar(store_, "SELECT COUNT(*) FROM session_logs WHERE distilled_at = 5"), 3);
}

TEST_F(Distill, RecurrenceThresholds) {
    struct Case {
        const char* what;
        std::vector<float> mine;
        float threshold;
        std::optional<int64_t> match;
    };
    // Candidates: sessions 1 and 2 of 1536 values, session 3 of 2 values at cosine 0.6 exactly, session 4 a
    // 10-byte blob.
    const Case cases[] = {
        {"other dimension at 0.6", repeated(1, 384), 0.6f, std::nullopt},
        {"other dimension at 0.0: the last candidate", repeated(1, 384), 0.0f, 3},
        {"all-zero embedding", {0, 0}, 0.0001f, std::nullopt},
        {"exactly the threshold", {1, 0}, 0.6f, 3},
        {"just above it", {1, 0}, 0.61f, std::nullopt},
    };
    // Vectors of unequal length score 0: 384 values against 1536 or 2 fail at 0.6, but at 0.0
    // sessions 1 to 3 tie and the last one wins.
    add_turn(store_, 1, 0, "a", blob(repeated(1, 1536)), 5);
    add_turn(store_, 2, 0, "b", blob(repeated(0.5, 1536)), 5);
    // This vector has length 1, so {1, 0} scores 1 * 0.6 + 0 * 0.8 = 0.6, and reaching the
    // threshold exactly counts as a match.
    add_turn(store_, 3, 0, "c", blob({0.6f, 0.8f}), 5);
    add_turn(store_, 4, 0, "d", std::vector<uint8_t>(10, 1), 5);  // no whole number of floats: never a candidate
    for (const auto& c : cases) {
        // Session 9 has no rows of its own, so one store serves all cases: a match only restamps
        // session 3, which stays a candidate.
        auto out = run(9, c.mine, c.threshold);
        ASSERT_TRUE(out.ok()) << c.what;
        EXPECT_EQ(out->matched_session, c.match) << c.what;
        EXPECT_EQ(out->distilled, c.match.has_value()) << c.what;
        if (!c.match) {
            EXPECT_TRUE(out->memories.empty()) << c.what;
        }
    }
    EXPECT_EQ(fake_.requests().size(), 2u);  // only the two matches asked the model
    EXPECT_EQ(scalar(store_, "SELECT COUNT(*) FROM session_logs WHERE distilled_at IS NULL"), 0);
}

TEST_F(Distill, NothingDistilledYetLeavesTheSessionPending) {
    add_turn(store_, 9, 0, "mine", blob({1, 0}));
    // A threshold of 0.0 would accept any candidate, so the refusal comes from having none; the
    // session's own row does not count.
    auto out = run(9, std::vector<float>{1, 0}, 0.0f);
    ASSERT_TRUE(out.ok());
    EXPECT_FALSE(out->distilled);
    EXPECT_TRUE(fake_.requests().empty());
    EXPECT_EQ(text_of(store_, "SELECT distilled_at FROM session_logs"), "<null>");
}

TEST_F(Distill, FailedExtractionWritesNothing) {
    testing_retry::VirtualRetryClock clock;
    for (int i = 0; i < 8; ++i) fake_.script({{"status", 401}});
    add_turn(store_, 7, 0, "first");
    auto out = run(7, std::nullopt);
    EXPECT_EQ(qv::testing::error_text(out), "LLM API returned status 401 Unauthorized");
    // The NULL stamp keeps the session pending, so a later run can still distill it.
    EXPECT_EQ(text_of(store_, "SELECT distilled_at FROM session_logs"), "<null>");
}

TEST_F(Distill, StoreMemoriesAndDates) {
    std::vector<llm::ExtractedMemory> items(3);
    items[0].kind = llm::MemoryKind::Fact;
    items[0].text = "Uses tabs";
    items[1].kind = llm::MemoryKind::Lesson;
    items[1].text = "Small commits";
    items[1].date = "2025-01-02";
    items[2].kind = llm::MemoryKind::Preference;
    items[2].text = "Likes tea";
    // Facts and preferences become agent_facts rows keyed by their kind; the lesson becomes a
    // chunk with a distill: id and its date in brackets before the text. The returned count covers
    // both tables.
    auto n = store_memories(store_, items);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 3u);
    EXPECT_EQ(text_of(store_,
                      "SELECT group_concat(key || ':' || value || ':' || scope || ':' || source || ':' || "
                      "confidence, ' | ') FROM agent_facts"),
              "fact:Uses tabs:user:distill:0.8 | preference:Likes tea:user:distill:0.8");
    EXPECT_EQ(text_of(store_, "SELECT text FROM chunks WHERE id LIKE 'distill:%'"), "[2025-01-02] Small commits");
    EXPECT_EQ(*store_memories(store_, {}), 0u);

    add_turn(store_, 1, 0, "a", std::nullopt, std::nullopt, 0);
    add_turn(store_, 1, 1, "b", std::nullopt, std::nullopt, 86400 * 3);
    add_turn(store_, 2, 0, "c", std::nullopt, std::nullopt, 1740823200);
    add_turn(store_, 3, 0, "d", std::nullopt, std::nullopt, 400000000000);  // year 14645
    // Turn 0 at time 0 gives the day, not turn 1 three days later. 1740823200 is 10:00 UTC on
    // 2025-03-01. A year of five digits, like a session without rows, gives back the caller's
    // fallback unchanged, spaces included.
    EXPECT_EQ(session_date(store_, 1, "x"), "1970-01-01");
    EXPECT_EQ(session_date(store_, 2, "x"), "2025-03-01");
    EXPECT_EQ(session_date(store_, 3, " fall back "), " fall back ");
    EXPECT_EQ(session_date(store_, 42, "today"), "today");
    EXPECT_EQ(no_session_files_error("sessions/"), "No .json session files found at sessions/");
}

}  // namespace
}  // namespace qv::distill
