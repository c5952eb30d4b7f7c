/*
 * Pins the replies of search_facts, whose leading tag tells how the answer was found. A missing or
 * blank query lists recent facts, a query with words goes to keyword search, and semantic search
 * takes over once a fact has a stored vector. The embedder is shared state, so each test sets up
 * isolated settings first and initialises it afterwards.
 */
#include <gtest/gtest.h>

#include "corelib/embed/embed.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/store/facts.h"
#include "tests/cpp/support/fake_server.h"
#include "tests/cpp/support/scoped_env.h"

using namespace qv;
using memory::ops::search_facts;

TEST(OpsSearchFacts, ListsSearchesAndRefusesBadScopes) {
    qv::testing::IsolatedSettings settings;
    embed::testing::reinit();
    auto mem = memory::Memory::open_in_memory("core");
    ASSERT_TRUE(mem.ok());
    auto m = *mem;

    // Asked before the first insert, because the cases below all run with one fact present.
    EXPECT_EQ(search_facts(m, {}), "[list] 📭 No facts recorded yet.");
    ASSERT_TRUE(store::upsert_fact(m->store(), "editor", "vim", "user", "test", 0.8).ok());

    struct Case {
        std::optional<std::string> query, scope;
        // Absent and 0 differ: absent takes the default, while 0 returns no facts.
        std::optional<uint64_t> limit;
        std::string want;
    };
    // A query of spaces counts as none and lists. A scope without facts and a limit of 0 both give
    // the empty-store text, although a fact exists. Scope names are case-sensitive, and an empty
    // scope is refused rather than treated as absent.
    const Case cases[] = {
        {"editor", std::nullopt, std::nullopt,
         "[bm25] Found 1 fact(s):\n\n1. [user] editor = \"vim\" (confidence: 80%)\n"},
        {"  ", "user", std::nullopt, "[list] 1 most recent fact(s):\n\n1. [user] editor = \"vim\" (confidence: 80%)\n"},
        {std::nullopt, "session", std::nullopt, "[list] 📭 No facts recorded yet."},
        {std::nullopt, std::nullopt, 0, "[list] 📭 No facts recorded yet."},
        {"editor", "User", std::nullopt, "❌ Invalid scope 'User' — use one of: user, session, agent"},
        {std::nullopt, "", std::nullopt, "❌ Invalid scope '' — use one of: user, session, agent"},
    };
    for (const auto& c : cases) {
        // The cases share one assertion, so the trace is what tells them apart in a failure.
        SCOPED_TRACE(c.query.value_or("<none>") + "/" + c.scope.value_or("<none>"));
        EXPECT_EQ(search_facts(m, {.query = c.query, .scope = c.scope, .limit = c.limit}), c.want);
    }
}

TEST(OpsSearchFacts, EmbeddedFactsAnswerSemantically) {
    qv::testing::IsolatedSettings settings;
    qv::testing::FakeServer fake(4);
    settings.set("QUORVEL_EMBED_API", fake.base_url());
    settings.set("QUORVEL_EMBED_KEY", "test-key");
    // Comes after the settings, since the endpoint has to be known when the embedder initialises.
    embed::testing::reinit();
    auto mem = memory::Memory::open_in_memory("core");
    ASSERT_TRUE(mem.ok());
    auto m = *mem;
    auto id = store::upsert_fact(m->store(), "editor", "vim", "user", "test", 0.8);
    ASSERT_TRUE(id.ok());

    // No vector in reach yet: the keyword search answers.
    EXPECT_EQ(search_facts(m, {.query = "editor"}),
              "[bm25] Found 1 fact(s):\n\n1. [user] editor = \"vim\" (confidence: 80%)\n");
    // The vector is made from the text of the query below, not from the fact, which gives the
    // similarity of 100% in the expected reply.
    auto vec = embed::embed_query("which text editor");
    ASSERT_TRUE(vec.ok() && vec->has_value());
    ASSERT_TRUE(store::upsert_fact_embedding(m->store(), *id, "shared", **vec).ok());
    EXPECT_EQ(search_facts(m, {.query = "which text editor"}),
              "[semantic] Found 1 fact(s):\n\n1. [user] editor = \"vim\"\n   similarity: 100%, confidence: 80%\n\n");
    // There is no fixture to tidy up, so the test itself initialises the shared embedder again
    // before the fake and the settings go out of scope.
    embed::testing::reinit();
}
