// reconstruct_lesson: the subgraph around a topic, without a model and with
// the fake endpoint (narrative, calibration agreement, the sample cap).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "corelib/embed/embed.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/store/decisions.h"
#include "tests/cpp/support/fake_server.h"
#include "tests/cpp/support/scoped_env.h"

namespace qv {
namespace {

using memory::ops::reconstruct_lesson;

// Edge #3 never mentions redis; it belongs here because it shares the outcome "latency dropped"
// with edge #1. Its polarity was not given, so it prints as "?".
constexpr const char* kSubgraph =
    "[bm25] Causal subgraph for \"redis\" (3 edge(s), max 20):\n"
    "#1 caused conf=0.90 pol=positive | \"use redis cache\" → \"latency dropped\"\n"
    "#2 caused conf=0.70 pol=negative | \"use redis cache\" → \"cache stampede\"\n"
    "#3 enabled conf=0.50 pol=? | \"add read replicas\" → \"latency dropped\"\n";

// Gives each test a fresh in-memory store with four recorded decisions, three of them connected to
// the redis topic. Tests run without a model unless they call use_model. Since settings_ is
// declared before m_, the memory is destroyed before the settings are.
class OpsReconstructLesson : public ::testing::Test {
protected:
    void SetUp() override {
        embed::testing::reinit();
        auto m = memory::Memory::open_in_memory("core");
        ASSERT_TRUE(m.ok());
        m_ = *m;
        record("use redis cache", "latency dropped", 0.9, "positive", "caused");
        record("use redis cache", "cache stampede", 0.7, "negative", "caused");
        record("add read replicas", "latency dropped", 0.5, std::nullopt, "enabled");
        record("rewrite the parser", "tests passed", 0.8, "positive", "caused");  // not adjacent
    }
    void TearDown() override { embed::testing::reinit(); }

    void record(const std::string& d, const std::string& o, double conf, std::optional<std::string> pol,
                const std::string& rel) {
        store::DecisionRecord r;
        r.decision = d;
        r.outcome = o;
        r.relation = rel;
        r.confidence = conf;
        r.event_time = 1700000000;
        r.outcome_polarity = std::move(pol);
        // A failed ASSERT leaves only this helper, so SetUp would go on with the next record.
        ASSERT_TRUE(store::record_decision_full(m_->store(), r).ok());
    }
    // A chat model served by the fake (embeddings stay off: no vector is stored).
    void use_model(const testing::FakeServer& fake) {
        settings_.set("QUORVEL_LLM_API", fake.base_url());
        settings_.set("QUORVEL_LLM_KEY", "test-key");
        // Embeddings get an endpoint of their own, apart from the fake, so the fake is left to
        // serve chat. The reinit has to follow the settings for the embedder to pick them up.
        settings_.set("QUORVEL_EMBED_API", "http://127.0.0.1:9");
        embed::testing::reinit();
    }

    testing::IsolatedSettings settings_;
    std::shared_ptr<memory::Memory> m_;
};

TEST_F(OpsReconstructLesson, WithoutModelListsTheBlanket) {
    // Calibration needs a model, so asking for 5 samples changes nothing here except that the hint
    // to configure one follows the subgraph.
    EXPECT_EQ(reconstruct_lesson(m_, {.query = "redis", .calibrate = 5}),
              std::string(kSubgraph) + "\n(configure QUORVEL_LLM_* for narrative reconstruction)\n");
    // Without a matching edge the answer is a single line, with neither a subgraph nor the
    // configuration hint.
    EXPECT_EQ(reconstruct_lesson(m_, {.query = "kubernetes"}),
              "[bm25] 📭 No recorded causal context found for \"kubernetes\".");
}

TEST_F(OpsReconstructLesson, NarrativeAndCalibration) {
    // The second argument is the reply served when nothing is scripted, so unscripted samples are
    // identical and agree at 100%.
    testing::FakeServer fake(4, "Caches help until they stampede.");
    use_model(fake);
    struct Case {
        uint64_t calibrate;
        nlohmann::json script;  // replies after the first narrative
        std::string tail;
        size_t chat_calls;
    };
    // The narrative costs one chat call and each sample another, so calibrate 3 makes 4 calls. A
    // calibrate of 1 requests no sample, as there would be nothing to compare it with. Agreement
    // is shared tokens over distinct tokens: "alpha beta" and "gamma beta" share 1 of 3, hence
    // 33%, and the failed reply is left out of the sample count. In the longer case, 20 and 21
    // tokens with one shared make 40 distinct.
    const Case cases[] = {
        {1, nlohmann::json::array(), "", 1},
        {3, nlohmann::json::array(), "\nreconstruction agreement (3 samples): 100%\n", 4},
        {3,
         {{{"path", "chat"}, {"content", "alpha beta"}},
          {{"path", "chat"}, {"status", 500}},
          {{"path", "chat"}, {"content", "gamma beta"}}},
         "\nreconstruction agreement (2 samples): 33%\n"
         "⚠️ low reconstruction agreement — underlying memories may be unreliable\n",
         4},
        // One shared token of 40: 2.5% is an exact half only in doubles.
        {2,
         {{{"path", "chat"}, {"content", "shared a1 a2 a3 a4 a5 a6 a7 a8 a9 a10 a11 a12 a13 a14 a15 a16 a17 a18 a19"}},
          {{"path", "chat"},
           {"content", "shared b1 b2 b3 b4 b5 b6 b7 b8 b9 b10 b11 b12 b13 b14 b15 b16 b17 b18 b19 b20"}}},
         "\nreconstruction agreement (2 samples): 2%\n"
         "⚠️ low reconstruction agreement — underlying memories may be unreliable\n",
         3},
        // One call never sends more than ten calibration requests.
        {50, nlohmann::json::array(), "\nreconstruction agreement (10 samples): 100%\n", 11},
    };
    for (const auto& c : cases) {
        // The reset drops the previous case's requests, which would otherwise be added to this
        // case's chat count. It must come before the scripting.
        fake.reset();
        // Scripted replies are used in order, so the narrative is queued before the samples. Its
        // padding and newline must be gone from the output.
        fake.script({{"path", "chat"}, {"content", "  Caches help until they stampede.\n"}});
        if (!c.script.empty()) fake.script(c.script);
        const std::string out = reconstruct_lesson(m_, {.query = "redis", .calibrate = c.calibrate});
        EXPECT_EQ(out, std::string(kSubgraph) + "\nReconstructed lesson:\nCaches help until they stampede.\n" + c.tail)
            << "calibrate " << c.calibrate;
        size_t chats = 0;
        for (const auto& r : fake.requests()) chats += r.value("kind", "") == "chat";
        EXPECT_EQ(chats, c.chat_calls) << "calibrate " << c.calibrate;
    }

    fake.reset();
    fake.script({{"path", "chat"}, {"status", 500}});
    // When the narrative call fails, the subgraph is still returned, and no agreement line appears
    // even though 5 samples were asked for.
    EXPECT_EQ(reconstruct_lesson(m_, {.query = "redis", .calibrate = 5}),
              std::string(kSubgraph) + "\n(narrative reconstruction failed — subgraph above is complete)\n");
}

}  // namespace
}  // namespace qv
