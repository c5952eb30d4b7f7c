/*
 * Covers record_fact: how input is validated and displayed, how a replacement retires other values
 * of the same key, and whether that holds with many threads. Results are checked in the reply, in
 * the agent_facts table and, for replacement, in the loaded graph and the embedding request. A
 * fact is identified by scope, key and value together, so recording the same three again refreshes
 * its row and keeps its id. Replacement works within one scope and leaves the same key in other
 * scopes alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "corelib/embed/embed.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "tests/cpp/decision_util.h"
#include "tests/cpp/graph_rows_util.h"
#include "tests/cpp/support/fake_server.h"
#include "tests/cpp/support/scoped_env.h"

using namespace qv;
using namespace qv::testing_causal;
using nlohmann::json;
using qv::testing::FakeServer;
using qv::testing::IsolatedSettings;

namespace {

using qv::testing::EmbedderReset;

class OpsRecordFact : public ::testing::Test {
protected:
    OpsRecordFact() {
        auto m = memory::Memory::open_in_memory("core");
        EXPECT_TRUE(m.ok());
        mem_ = *m;
    }
    const store::CausalStore& s() const { return mem_->store(); }
    // Looks a fact up by value alone, so a value used with it must occur once in the whole table,
    // across keys and scopes. It is placed in the SQL unescaped and must not contain a single
    // quote.
    int64_t fact_id(const std::string& value) {
        return scalar(s(), "SELECT id FROM agent_facts WHERE value = '" + value + "'");
    }

    EmbedderReset reset_;  // first member: runs last, after iso_ restored the settings
    IsolatedSettings iso_;
    memory::ops::MemoryPtr mem_;
};

}  // namespace

TEST_F(OpsRecordFact, TextsScopesAndConfidence) {
    struct Case {
        std::optional<std::string> scope;
        std::optional<double> confidence;
        std::string value;
        std::string want;  // "{id}" stands for the fact's id; empty: refused
    };
    const std::string refused = "❌ Invalid scope '{}' — use one of: user, session, agent";
    // A missing scope means user and a missing confidence 0.80. Finite confidences are clamped to
    // the range 0 to 1, so 1.5 becomes 1.00 and -0.2 becomes 0.00, but NaN and infinities are
    // refused. Scope names must match exactly, including case, and an empty one is not treated as
    // missing. The 61-character value is shown as 59 characters plus an ellipsis, and 0.125 prints
    // as 0.12.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "v1", "✅ Recorded fact: [user] k = \"v1\" (confidence: 0.80, id: {id})"},
        {"session", 1.5, "v2", "✅ Recorded fact: [session] k = \"v2\" (confidence: 1.00, id: {id})"},
        {"agent", -0.2, "v3", "✅ Recorded fact: [agent] k = \"v3\" (confidence: 0.00, id: {id})"},
        {"user", 0.125, std::string(61, 'x'),
         "✅ Recorded fact: [user] k = \"" + std::string(59, 'x') + "…\" (confidence: 0.12, id: {id})"},
        {"tenant:blue", 0.5, "r1", "❌ Invalid scope 'tenant:blue' — use one of: user, session, agent"},
        {"User", 0.5, "r2", "❌ Invalid scope 'User' — use one of: user, session, agent"},
        {"", 0.5, "r3", "❌ Invalid scope '' — use one of: user, session, agent"},
        {"user", std::nan(""), "r4", "❌ Invalid confidence 'NaN' — use a finite number"},
        {"user", INFINITY, "r5", "❌ Invalid confidence 'inf' — use a finite number"},
        {"user", -INFINITY, "r6", "❌ Invalid confidence '-inf' — use a finite number"},
    };
    for (const auto& c : cases) {
        const uint64_t writes = mem_->pending_writes();
        const int64_t before = rows(s(), "agent_facts");
        const std::string got = memory::ops::record_fact(
            mem_, {.key = "k", .value = c.value, .scope = c.scope, .confidence = c.confidence});
        // A refusal must happen before any write: both the row count and the write counter stay as
        // they were.
        if (c.want.rfind("❌", 0) == 0) {
            EXPECT_EQ(got, c.want);
            EXPECT_EQ(rows(s(), "agent_facts"), before);
            EXPECT_EQ(mem_->pending_writes(), writes);
            continue;
        }
        std::string want = c.want;
        // The id exists only once the fact is stored, so the placeholder is filled in after the
        // call.
        want.replace(want.find("{id}"), 4, std::to_string(fact_id(c.value)));
        EXPECT_EQ(got, want);
        EXPECT_EQ(mem_->pending_writes(), writes + 1);
    }
    // The clamped confidence is what gets stored; the clamp is not just for display.
    EXPECT_EQ(scalar(s(), "SELECT COUNT(*) FROM agent_facts WHERE value = 'v2' AND confidence = 1.0"), 1);
    EXPECT_EQ(rows(s(), "agent_facts_embeddings"), 0);

    // Same triple again: same id, one row, refreshed; without replace the
    // values of one key stay live side by side.
    const std::string again =
        memory::ops::record_fact(mem_, {.key = "k", .value = "v1", .confidence = 0.3, .replace_same_key = false});
    EXPECT_NE(again.find("id: " + std::to_string(fact_id("v1")) + ")"), std::string::npos);
    // The two live values are "v1" and the long run of x's. The session and agent values are
    // outside this scope, and the refused ones were never stored.
    EXPECT_EQ(scalar(s(), "SELECT COUNT(*) FROM agent_facts WHERE key = 'k' AND scope = 'user' AND valid_to IS NULL"),
              2);
}

TEST_F(OpsRecordFact, ReplaceRetiresSiblingsInStoreAndGraph) {
    FakeServer fake;
    iso_.set("QUORVEL_EMBED_API", fake.base_url());
    iso_.set("QUORVEL_EMBED_KEY", "k");
    embed::testing::reinit();

    ASSERT_EQ(memory::ops::record_fact(mem_, {.key = "cache_backend", .value = "Memcached"}).rfind("✅", 0), 0u);
    memory::ops::record_fact(mem_, {.key = "cache_backend", .value = "Varnish", .scope = "user"});
    memory::ops::record_fact(mem_, {.key = "cache_backend", .value = "Other scope", .scope = "agent"});
    // Loads the graph while the old facts are live, so the replacement has to mark them retired
    // there too.
    mem_->ensure_graph();
    // Drops the requests caused by the setup, leaving just the replacement's own to be counted.
    fake.reset();

    const std::string got =
        memory::ops::record_fact(mem_, {.key = "cache_backend", .value = "Redis 7.2", .replace_same_key = true});
    const int64_t id = fact_id("Redis 7.2");
    EXPECT_EQ(got, "✅ Recorded fact: [user] cache_backend = \"Redis 7.2\" (confidence: 0.80, id: " +
                       std::to_string(id) + ")\n🗑️ Retired 2 outdated fact(s) under the same key.");
    EXPECT_EQ(scalar(s(), "SELECT COUNT(*) FROM agent_facts WHERE superseded_by = " + std::to_string(id) +
                              " AND valid_to IS NOT NULL"),
              2);
    // Four facts were recorded and two retired.
    EXPECT_EQ(scalar(s(), "SELECT COUNT(*) FROM agent_facts WHERE valid_to IS NULL"), 2);  // new + other scope
    {
        // The guard lives in its own block, so the graph lock is released before record_fact is
        // called again.
        auto g = mem_->lock_graph();
        ASSERT_TRUE(g);
        const uint32_t old_node = g->id_index.at("fact:" + std::to_string(fact_id("Memcached")));
        const uint32_t new_node = g->id_index.at("fact:" + std::to_string(id));
        EXPECT_TRUE(g->retired.count(old_node));
        EXPECT_FALSE(g->retired.count(new_node));
    }
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The text sent for embedding is the key with its underscore turned into a space, followed by
    // the value.
    EXPECT_EQ(json::parse(reqs[0]["body"].get<std::string>())["input"], "cache backend Redis 7.2");
    EXPECT_EQ(scalar(s(), "SELECT COUNT(*) FROM agent_facts_embeddings WHERE model = 'shared' AND fact_id = " +
                              std::to_string(id)),
              1);

    // One older value only: the worked line; none left: no line.
    memory::ops::record_fact(mem_, {.key = "db", .value = "MySQL"});
    EXPECT_NE(memory::ops::record_fact(mem_, {.key = "db", .value = "Postgres", .replace_same_key = true})
                  .find("\n🗑️ Retired 1 outdated fact(s) under the same key."),
              std::string::npos);
    // Repeating the live value must not retire it, and MySQL was already retired, so there is
    // nothing to report.
    EXPECT_EQ(memory::ops::record_fact(mem_, {.key = "db", .value = "Postgres", .replace_same_key = true}).find('\n'),
              std::string::npos);
    // A retired value recorded again is live again under its old id.
    const int64_t mysql = fact_id("MySQL");
    EXPECT_NE(memory::ops::record_fact(mem_, {.key = "db", .value = "MySQL", .replace_same_key = true})
                  .find("id: " + std::to_string(mysql) + ")\n🗑️ Retired 1"),
              std::string::npos);
}

TEST_F(OpsRecordFact, ConcurrentReplacesLeaveOneLiveValue) {
    // Uses a database file in a temporary directory. The directory is declared before the memory,
    // so the memory is released before the directory object is destroyed.
    testing_graph::TempDir dir;
    auto m = memory::Memory::open(dir.db(), "core");
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    constexpr int kThreads = 16;
    for (int round = 0; round < 40; ++round) {
        // Sized before the threads start, so each one writes its own slot without a lock and the
        // vector never reallocates underneath them.
        std::vector<std::string> results(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // The index is captured by value because the loop variable changes while threads run.
            // The other captures are references, which stay valid because the threads are joined
            // within the round.
            threads.emplace_back([&, i] {
                results[i] =
                    memory::ops::record_fact(*m, {.key = "deploy_target",
                                                  .value = "host-" + std::to_string(round) + "-" + std::to_string(i),
                                                  .scope = "session",
                                                  .replace_same_key = true});
            });
        }
        for (auto& t : threads) t.join();
        for (const auto& r : results) EXPECT_EQ(r.rfind("✅", 0), 0u) << r;
        // Whichever thread commits last, its value must be the only live one. That also covers the
        // survivor of the previous round, which has to be retired by this one.
        EXPECT_EQ(
            scalar((*m)->store(), "SELECT COUNT(*) FROM agent_facts WHERE key = 'deploy_target' AND valid_to IS NULL"),
            1)
            << "round " << round;
    }
}
