/*
 * Pins the replies of remember word for word, along with the edges, facts and pending count it
 * leaves in an in-memory store. Each test starts without a model, where the text is stored raw;
 * use_model points the settings at a scripted fake server, and from then on remember sends the
 * conversation there and files the items it gets back. Failures are provoked from below, by HTTP
 * statuses from the fake or by SQL triggers that refuse inserts. Results are read back through
 * plain SQL as joined strings, so one comparison covers both row content and write order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "tests/cpp/decision_util.h"
#include "tests/cpp/retry_clock_fixture.h"
#include "tests/cpp/support/fake_server.h"
#include "tests/cpp/support/scoped_env.h"

using namespace qv;
using namespace qv::testing_causal;
using namespace std::chrono_literals;
using nlohmann::json;
using qv::testing::FakeServer;
using qv::testing::IsolatedSettings;
using qv::testing_retry::VirtualRetryClock;

namespace {

const std::string kNoMessages = "❌ No messages to remember. Paste conversation text.";
const std::string kStoredRaw = "✅ Stored raw (no LLM for extraction). Set QUORVEL_LLM_API for auto-extraction.";
const std::string kNothing = "ℹ️ Nothing worth remembering in this conversation.";
// Stored as the outcome text of a raw edge, not returned to the caller. The same text is written
// when a configured model fails.
const std::string kRawOutcome = "remember (no LLM available, stored raw)";
// Starts with a newline because it is appended to the line that reports the extraction error.
const std::string kStoredRawAfterFailure = "\n✅ Stored raw instead, so nothing is lost; remember it again later.";

// RAISE(ABORT) makes SQLite itself refuse the insert, so the real error handling runs without a
// mock store.
constexpr std::string_view BLOCK_FACTS =
    "CREATE TRIGGER block_facts BEFORE INSERT ON agent_facts BEGIN SELECT RAISE(ABORT, 'facts refused'); END";
constexpr std::string_view BLOCK_EDGES =
    "CREATE TRIGGER block_edges BEFORE INSERT ON causal_edges BEGIN SELECT RAISE(ABORT, 'edges refused'); END";

class OpsRemember : public ::testing::Test {
protected:
    // gtest's ASSERT macros contain a return statement that a constructor does not accept, so this
    // check uses EXPECT.
    OpsRemember() {
        auto m = memory::Memory::open_in_memory("core");
        EXPECT_TRUE(m.ok());
        mem_ = *m;
    }

    // Takes effect on a memory that is already open: BlankInputWritesNothing and FailedRawWrites
    // switch from no model to a model halfway through.
    void use_model() {
        iso_.set("QUORVEL_LLM_API", fake_.base_url());
        iso_.set("QUORVEL_LLM_KEY", "k");
    }
    std::string remember(const std::string& messages, const std::optional<std::string>& date = std::nullopt) {
        return memory::ops::remember(mem_, {.messages = messages, .date = date});
    }
    const store::CausalStore& s() const { return mem_->store(); }
    // Goes to 1 for an extraction that yields items, however many there are and even if no row
    // could be stored. Blank input, an empty item list and raw storage leave it at 0.
    uint64_t pending() const { return mem_->pending_writes(); }

    // Rows of a query as "a|b|c" lines.
    std::vector<std::string> lines(std::string_view sql, int columns) {
        std::vector<std::string> out;
        // Declared before stmt, so destruction in reverse order drops the statement while the
        // connection is still held.
        auto pc = s().conn();
        EXPECT_TRUE(pc.ok());
        auto stmt = pc->conn().prepare(sql);
        EXPECT_TRUE(stmt.ok()) << sql;
        // The step result wraps a flag that is true while a row is available. A query without rows
        // therefore gives an empty vector.
        while (*stmt->step()) {
            std::string line;
            for (int i = 0; i < columns; ++i) {
                // Puts the separator before each column except the first, so three columns give
                // "a|b|c". Values are not escaped, so test texts must not contain "|".
                if (i) line += "|";
                line += stmt->column_text(i);
            }
            out.push_back(line);
        }
        return out;
    }
    // decision|outcome|relation|confidence|task_tag|discovered_by, in id order.
    std::vector<std::string> edges() {
        // Edges with valid_to set are left out. The inner joins also drop an edge whose chunk is
        // missing, so such an edge shows up as a missing line. Ordering by id makes the expected
        // vectors check the order of writing too.
        return lines(
            "SELECT cf.text, ct.text, ce.relation, ce.confidence, ce.task_tag, ce.discovered_by FROM causal_edges ce"
            " JOIN chunks cf ON cf.id = ce.from_id JOIN chunks ct ON ct.id = ce.to_id WHERE ce.valid_to IS NULL"
            " ORDER BY ce.id",
            6);
    }
    // key|value|scope|source|confidence, in id order.
    std::vector<std::string> facts() {
        return lines("SELECT key, value, scope, source, confidence FROM agent_facts ORDER BY id", 5);
    }
    // The user text of every request the fake received.
    std::vector<std::string> user_texts() {
        std::vector<std::string> out;
        for (const auto& r : fake_.requests()) {
            // Index 1 is the message that carries the conversation; the one before it is not
            // compared. A body that is not JSON makes parse throw, which fails the test.
            out.push_back(json::parse(std::string(r["body"]))["messages"][1]["content"]);
        }
        return out;
    }

    // Members are built in this order, before the constructor body opens the memory, so the
    // settings are isolated by then. On destruction mem_ goes first, while the server and settings
    // still exist.
    FakeServer fake_;
    IsolatedSettings iso_;
    // Collects the waits between retries, which FailedExtractionStoresTheTextRaw compares with 2s
    // and 4s.
    VirtualRetryClock clock_;
    memory::ops::MemoryPtr mem_;
};

// The blank check must come before the choice between model and raw storage, so both passes give
// the same reply. A valid date does not make blank text worth storing.
TEST_F(OpsRemember, BlankInputWritesNothing) {
    for (bool model : {false, true}) {
        if (model) use_model();
        // The last text is the ideographic space U+3000, several bytes in UTF-8, which a byte-wise
        // ASCII whitespace test would take for content.
        for (const std::string messages : {"", "\n", "  \n\t\r\n \n", "\u3000"}) {
            EXPECT_EQ(remember(messages, "2025-01-02"), kNoMessages) << model;
        }
    }
    EXPECT_EQ(rows(s(), "causal_edges"), 0);
    EXPECT_EQ(rows(s(), "agent_facts"), 0);
    // Looks at both passes at once; the second had a model configured and still must not send a
    // request.
    EXPECT_TRUE(fake_.requests().empty());
    EXPECT_EQ(pending(), 0u);
}

TEST_F(OpsRemember, WithoutModelStoresTheRawTextCutByCharacters) {
    std::string body;
    // Each "é" is two bytes in UTF-8, so a limit counted in bytes and one counted in characters
    // give different results here.
    for (int i = 0; i < 1200; ++i) body += "é";
    const std::string messages = "\n  " + body + "\n";
    EXPECT_EQ(remember(messages), kStoredRaw);

    // The limit is 500 characters of the untrimmed input: a newline and two spaces, then 497 of
    // the 1200 letters. A cut at 500 bytes would keep 248 letters and split the next one.
    std::string first500 = "\n  ";
    for (int i = 0; i < 497; ++i) first500 += "é";
    EXPECT_EQ(edges(), std::vector<std::string>{first500 + "|" + kRawOutcome + "|caused|0.3|remember|temporal"});
    EXPECT_EQ(pending(), 0u);
}

// One item of each main route: a preference becomes a fact whose key is its kind, and a causal
// item becomes an edge from its decision to its text.
TEST_F(OpsRemember, WorkedExample) {
    use_model();
    // The items carry the literal word DATE as their date, which does not stop them from being
    // stored.
    fake_.script({{"content", R"([
        {"kind": "preference", "text": "Prefers tea over coffee", "date": "DATE"},
        {"kind": "causal", "causal_relation": "prevented", "decision": "moved the cache to a bounded queue",
         "text": "memory stayed under the limit", "date": "DATE"}])"}});
    EXPECT_EQ(remember("user: I prefer tea\nassistant: noted", "2025-01-02"),
              "✅ Extracted 2 memories: 1 facts, 1 causal edges, 0 episodes\n"
              "  [preference] Prefers tea over coffee\n"
              "  [causal] memory stayed under the limit");
    // Scope, source and confidence are not part of the model's answer; remember fills in user,
    // remember and 0.8.
    EXPECT_EQ(facts(), std::vector<std::string>{"preference|Prefers tea over coffee|user|remember|0.8"});
    // The confidence follows from the relation: 0.8 for prevented here, against 0.7, 0.6 and 0.5
    // for the relations in WhereItemsGo.
    EXPECT_EQ(edges(), std::vector<std::string>{"moved the cache to a bounded queue|memory stayed under the "
                                                "limit|prevented|0.8|remember|llm_inferred"});
    EXPECT_EQ(pending(), 1u);
}

TEST_F(OpsRemember, TurnsAndSessionDate) {
    use_model();
    struct Case {
        std::string messages;
        std::optional<std::string> date;
        std::string user_text;
    };
    // A line splits at its first colon, so "meeting at 10:30" stays whole. Role and text are
    // trimmed, blank lines vanish, and a line without a colon gets the role user. A lone ":" is
    // kept as a turn with empty role and text.
    const std::string turns_text =
        "\nConversation:\nuser: hello there\nAssistant: fine, thanks\nnote: meeting at 10:30\n: \n";
    // The first two inputs differ in line endings and date form but must give the same request.
    // The date is its first ten characters, not checked for being a date: the timestamp loses its
    // time and "last tuesday" becomes "last tuesd". With eight characters, "2024-5-1" is too short
    // and gives an empty date, as do an empty and an absent one.
    const Case cases[] = {
        {"hello there\nAssistant : fine, thanks \n\n  \nnote: meeting at 10:30\n:\n", "2024-05-01",
         "Session date: 2024-05-01\n" + turns_text},
        {"hello there\r\nAssistant : fine, thanks \r\n\r\nnote: meeting at 10:30\r\n:", "2024-05-01T09:30:00",
         "Session date: 2024-05-01\n" + turns_text},
        {"hi", "2024-5-1", "Session date: \n\nConversation:\nuser: hi\n"},
        {"hi", "", "Session date: \n\nConversation:\nuser: hi\n"},
        {"hi", std::nullopt, "Session date: \n\nConversation:\nuser: hi\n"},
        {"hi", "last tuesday", "Session date: last tuesd\n\nConversation:\nuser: hi\n"},
    };
    for (const auto& c : cases) {
        // Drops the requests of the previous case, so user_texts returns exactly one entry below.
        fake_.reset();
        // An empty list is a successful extraction with no items, so the reply is kNothing and the
        // text is not stored raw.
        fake_.script({{"content", "[]"}});
        EXPECT_EQ(remember(c.messages, c.date), kNothing);
        EXPECT_EQ(user_texts(), std::vector<std::string>{c.user_text}) << c.messages;
    }
    EXPECT_EQ(rows(s(), "causal_edges"), 0);
    EXPECT_EQ(rows(s(), "agent_facts"), 0);
    EXPECT_EQ(pending(), 0u);
}

// Either a kind of causal or a causal_relation marks an item as causal; the third causal item has
// no kind at all. Without a relation the edge is stored as caused, and correlated is stored as
// co_occurrence.
TEST_F(OpsRemember, WhereItemsGo) {
    use_model();
    // Longer than the 80 characters the reply shows of an item; the stored fact must keep all 100.
    const std::string long_text(100, 'x');
    fake_.script(
        {{"content",
          json::array({
                          {{"kind", "lesson"}, {"text", "Review before merging"}},
                          {{"kind", "event"}, {"text", "Shipped v2"}},
                          {{"kind", "fact"}, {"text", long_text}},
                          {{"kind", "causal"}, {"decision", "d1"}, {"text", "o1"}},
                          {{"kind", "causal"}, {"causal_relation", "enabled"}, {"decision", "d2"}, {"text", "o2"}},
                          {{"causal_relation", "correlated"}, {"decision", "d3"}, {"text", "o3"}},
                          {{"causal_relation", "caused"}, {"text", "the build failed"}},
                          {{"causal_relation", "caused"}, {"decision", " "}, {"text", "the tests passed"}},
                      })
              .dump()}});
    // The header counts where items ended up: lesson, event and fact plus the two causal items
    // without a decision make 5 facts. The lines below keep the label causal for those two,
    // because they show what was extracted.
    EXPECT_EQ(remember("user: a long talk"),
              "✅ Extracted 8 memories: 5 facts, 3 causal edges, 0 episodes\n"
              "  [lesson] Review before merging\n"
              "  [event] Shipped v2\n"
              "  [fact] " +
                  std::string(80, 'x') +
                  "\n"
                  "  [causal] o1\n"
                  "  [causal] o2\n"
                  "  [causal] o3\n"
                  "  [causal] the build failed\n"
                  "  [causal] the tests passed");
    // Causal items without a cause of their own are kept as lessons, so no
    // shared decision chunk ties them together.
    EXPECT_EQ(facts(), (std::vector<std::string>{
                           "lesson|Review before merging|user|remember|0.8", "event|Shipped v2|user|remember|0.8",
                           "fact|" + long_text + "|user|remember|0.8", "lesson|the build failed|user|remember|0.8",
                           "lesson|the tests passed|user|remember|0.8"}));
    // The confidence falls with the strength of the relation: 0.7 for caused, 0.6 for enabled and
    // 0.5 for co_occurrence.
    EXPECT_EQ(edges(), (std::vector<std::string>{"d1|o1|caused|0.7|remember|llm_inferred",
                                                 "d2|o2|enabled|0.6|remember|llm_inferred",
                                                 "d3|o3|co_occurrence|0.5|remember|llm_inferred"}));
    EXPECT_EQ(pending(), 1u);
}

TEST_F(OpsRemember, FailedWritesAreCountedByWhatWasStored) {
    use_model();
    const std::string reply = R"([{"kind": "fact", "text": "F"}, {"kind": "causal", "decision": "d", "text": "o"}])";
    struct Case {
        const char* name;
        std::vector<std::string_view> blocks;
        std::string header;
        std::vector<std::string> edges;
    };
    // With only facts blocked, the fact falls back to an edge with outcome "(observed)" and
    // relation no_effect, counted as an episode, and it still precedes the causal edge. With edges
    // blocked too, that fallback fails as well and the three counts are 0, while "Extracted 2"
    // still tells how many items the model returned.
    const Case cases[] = {
        {"fact refused: an episode instead",
         {BLOCK_FACTS},
         "0 facts, 1 causal edges, 1 episodes",
         {"F|(observed)|no_effect|0.3|remember|llm_inferred", "d|o|caused|0.7|remember|llm_inferred"}},
        {"nothing stored", {BLOCK_FACTS, BLOCK_EDGES}, "0 facts, 0 causal edges, 0 episodes", {}},
    };
    for (const auto& c : cases) {
        // Triggers and the pending count live in the memory, so each case needs a fresh one.
        auto m = memory::Memory::open_in_memory("core");
        ASSERT_TRUE(m.ok());
        mem_ = *m;
        for (auto sql : c.blocks) exec(s(), sql);
        fake_.script({{"content", reply}});
        EXPECT_EQ(remember("user: hi"), "✅ Extracted 2 memories: " + c.header + "\n  [fact] F\n  [causal] o") << c.name;
        EXPECT_EQ(edges(), c.edges) << c.name;
        EXPECT_EQ(pending(), 1u) << c.name;
    }
}

TEST_F(OpsRemember, FailedExtractionStoresTheTextRaw) {
    use_model();
    // One reply for the first attempt and one for each of two retries. A fourth attempt would go
    // beyond the script and break the request count below.
    fake_.script(json::array({{{"status", 500}}, {{"status", 500}}, {{"status", 500}}}));
    EXPECT_EQ(remember("user: keep this\nassistant: ok"),
              "❌ Extraction failed: LLM API returned status 500 Internal Server Error" + kStoredRawAfterFailure);
    EXPECT_EQ(fake_.requests().size(), 3u);
    // The wait doubles between attempts: 2s before the second, 4s before the third.
    EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::nanoseconds>{2s, 4s}));
    // The conversation goes in as it was given, with roles and line break, not split into turns.
    EXPECT_EQ(edges(), std::vector<std::string>{"user: keep this\nassistant: ok|" + kRawOutcome +
                                                "|caused|0.3|remember|temporal"});
    EXPECT_TRUE(facts().empty());
    EXPECT_EQ(pending(), 0u);
}

// Runs the raw write into a refused insert twice: first as the direct path without a model, then
// as the fallback after a failed extraction, where both errors must be reported.
TEST_F(OpsRemember, FailedRawWrites) {
    exec(s(), BLOCK_EDGES);
    const std::string without_model = remember("user: hi");
    // rfind with position 0 matches at the start only, so this is a prefix test. The rest of the
    // message comes from the database and is checked just for the trigger's text.
    EXPECT_EQ(without_model.rfind("❌ Failed: ", 0), 0u) << without_model;
    EXPECT_NE(without_model.find("edges refused"), std::string::npos) << without_model;

    use_model();
    fake_.script(json::array({{{"status", 401}}, {{"status", 401}}, {{"status", 401}}}));
    const std::string failed = remember("user: hi");
    EXPECT_EQ(failed.rfind("❌ Extraction failed: LLM API returned status 401 Unauthorized\n❌ Storing it raw failed "
                           "too: ",
                           0),
              0u)
        << failed;
    EXPECT_EQ(rows(s(), "causal_edges"), 0);
    // A refused edge must not leave the decision or outcome text behind as chunks without an edge.
    EXPECT_EQ(rows(s(), "chunks"), 0);
}

}  // namespace
