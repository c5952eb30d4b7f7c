#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "corelib/extractors/chunk_session_text.h"
#include "corelib/store/store.h"
#include "tests/cpp/graph_rows_util.h"
#include "tests/cpp/retry_clock_fixture.h"
#include "tests/cpp/store_rows_util.h"
#include "tests/cpp/support/fake_server.h"
#include "tests/cpp/support/scoped_env.h"

namespace {

using namespace qv;
using cli::commands::misc::chunk_session_text;
using cli::commands::misc::ExtractCounts;
using cli::commands::misc::kExtractBatchSize;
using nlohmann::json;

class ChunkSessionText : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(store_.ok()) << store_.error().to_string(); }

    // `n` messages naming their batch of 15 ("batch-1 ...", "batch-2 ...").
    static std::vector<std::string> messages(size_t n) {
        std::vector<std::string> out;
        for (size_t k = 0; k < n; ++k) {
            out.push_back("batch-" + std::to_string(k / kExtractBatchSize + 1) + " msg-" + std::to_string(k) + " " +
                          std::string(100, 'm'));
        }
        return out;
    }

    void run(const std::vector<std::string>& texts, size_t batch_size = kExtractBatchSize) {
        const std::vector<std::string_view> views(texts.begin(), texts.end());
        chunk_session_text(views, batch_size, model_, "2026-12-14", *store_, counts_, {out_, err_});
    }

    // The conversation lines of each chat request, in order.
    std::vector<std::string> conversations() {
        std::vector<std::string> out;
        for (const auto& r : fake_.requests()) {
            const json body = json::parse(std::string(r["body"]));
            out.push_back(body["messages"].back()["content"]);
        }
        return out;
    }

    testing_graph::TempDir dir_;
    qv::testing::FakeServer fake_;
    qv::testing::IsolatedSettings settings_;
    testing_retry::VirtualRetryClock clock_;
    Result<store::CausalStore> store_ = store::CausalStore::open(dir_.path / "q.db");
    llm::LlmSettings model_{fake_.base_url() + "/v1", "k", "m"};
    ExtractCounts counts_;
    std::ostringstream out_, err_;
};

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(ChunkSessionText, BatchesOfFifteenAlternateSpeakersAndAFailedBatchDoesNotStopTheNext) {
    fake_.script(json::array({
        {{"path", "chat"}, {"match", "batch-2"}, {"status", 500}, {"repeat", true}},
        {{"path", "chat"}, {"match", "batch-1"}, {"content", "[]"}},
        {{"path", "chat"}, {"match", "batch-3"}, {"content", "[]"}},
    }));
    run(messages(31));

    EXPECT_EQ(counts_.batches, 3u);
    EXPECT_EQ(out_.str(),
              "  batch 1: nothing worth remembering\n"
              "  batch 3: nothing worth remembering\n");
    EXPECT_EQ(err_.str().rfind("  batch 2 distill failed: LLM API returned status 500", 0), 0u) << err_.str();
    const auto sent = conversations();
    ASSERT_FALSE(sent.empty());
    // Batch 1: 8 assistant and 7 user turns, from msg-0 to msg-14; batch 3: msg-30 alone, spoken by the assistant.
    EXPECT_EQ(occurrences(sent.front(), "\nassistant: batch-1"), 8u);
    EXPECT_EQ(occurrences(sent.front(), "\nuser: batch-1"), 7u);
    EXPECT_NE(sent.front().find("\nassistant: batch-1 msg-0 "), std::string::npos);
    EXPECT_NE(sent.front().find("\nassistant: batch-1 msg-14 "), std::string::npos);
    EXPECT_EQ(sent.back().find("msg-29"), std::string::npos);
    EXPECT_NE(sent.back().find("\nassistant: batch-3 msg-30 "), std::string::npos);
    EXPECT_EQ(occurrences(sent.back(), "\nuser: "), 0u);
}

TEST_F(ChunkSessionText, ItemsAreCountedOnceWrittenAndACausalItemWithoutDecisionIsALesson) {
    testing_rows::exec(*store_,
                       "CREATE TRIGGER refuse BEFORE INSERT ON agent_facts WHEN NEW.value = 'blocked' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const json items = json::array({
        {{"text", "the repo uses tabs"}, {"kind", "fact"}},
        {{"text", "blocked"}, {"kind", "preference"}},
        {{"text", "retries hid the flaky test"}, {"kind", "lesson"}, {"causal_relation", "caused"}},
        {{"text", "the flaky test came back"}, {"kind", "lesson"}, {"causal_relation", "caused"}},
        {{"text", "build went green"},
         {"kind", "lesson"},
         {"causal_relation", "prevented"},
         {"decision", "pin the compiler"}},
        {{"text", "release shipped"}, {"kind", "event"}},
    });
    fake_.script(json{{"path", "chat"}, {"content", items.dump()}});
    run(messages(2));

    EXPECT_EQ(counts_.batches, 1u);
    EXPECT_EQ(counts_.facts, 3u);  // the fact and the two causal items without a decision, kept as lessons
    EXPECT_EQ(counts_.causal_edges, 1u);
    EXPECT_EQ(counts_.episodes, 1u);
    EXPECT_EQ(out_.str(), "  batch 1: 6 items: [fact] [lesson] [lesson] [causal(prevented)] [event]\n");
    EXPECT_EQ(err_.str().rfind("  batch 1: pref write failed: ", 0), 0u) << err_.str();
    EXPECT_NE(err_.str().find("refused"), std::string::npos) << err_.str();
    EXPECT_EQ(testing_rows::scalar(*store_,
                                   "SELECT COUNT(*) FROM agent_facts WHERE key = 'lesson' AND scope = 'user' "
                                   "AND source = 'reasoning' AND confidence = 0.8"),
              2);
    // The two outcomes share no decision chunk: neither exists as an edge at all.
    EXPECT_EQ(testing_rows::scalar(*store_, "SELECT COUNT(*) FROM chunks WHERE text = 'decision'"), 0);
    EXPECT_EQ(testing_rows::scalar(*store_, "SELECT COUNT(*) FROM causal_edges"), 1);
    EXPECT_EQ(testing_rows::scalar(*store_,
                                   "SELECT COUNT(*) FROM causal_edges WHERE task_tag = 'reasoning' AND "
                                   "relation = 'prevented' AND confidence = 0.8 AND "
                                   "discovered_by = 'llm_inferred' AND outcome_polarity IS NULL"),
              1);
}

TEST_F(ChunkSessionText, NoMessagesOrNoBatchSizeSendNothing) {
    run({});
    run(messages(3), 0);
    EXPECT_EQ(counts_.batches, 0u);
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), "chunk size must be non-zero\n");
    EXPECT_EQ(fake_.stats()["count"], 0);
}

}  // namespace
