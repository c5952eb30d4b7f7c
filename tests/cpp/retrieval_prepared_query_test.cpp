// A recall's prepared query: analysed once, its vector asked once and kept,
// a failed request asked again by the next stage.
#include <gtest/gtest.h>

#include "corelib/embed/embed.h"
#include "corelib/retrieval/prepared_query.h"
#include "corelib/tokens/tokenizer.h"
#include "corelib/util/text.h"
#include "tests/cpp/support/fake_server.h"
#include "tests/cpp/support/scoped_env.h"

namespace qv::retrieval {
namespace {

TEST(RetrievalPreparedQuery, HoldsTheTokensAndLowercaseTextOfItsQuery) {
    for (const char* text : {"Why did the ÉTÉ deploy FAIL on Friday?", "", "  ", "redisMutex deadlock 死锁"}) {
        const PreparedQuery q(text);
        EXPECT_EQ(q.text(), text);
        EXPECT_EQ(q.tokens(), patterns::tokenizer::tokenize(text, true)) << text;
        EXPECT_EQ(q.lowered(), text::to_lower(text)) << text;
    }
}

TEST(RetrievalPreparedQuery, AsksForItsVectorOnceAndAgainOnlyAfterAFailure) {
    qv::testing::FakeServer fake(4);
    qv::testing::IsolatedSettings iso;
    qv::testing::EmbedderReset reset;
    {
        PreparedQuery q("deploy friday");
        EXPECT_FALSE(q.vector().has_value());  // no endpoint set
        EXPECT_EQ(fake.requests().size(), 0u);
    }
    iso.set("QUORVEL_EMBED_API", fake.base_url());
    iso.set("QUORVEL_EMBED_KEY", "ek");
    embed::testing::reinit();

    PreparedQuery q("deploy friday");
    fake.script({{"status", 500}});
    EXPECT_FALSE(q.vector().has_value());
    ASSERT_TRUE(q.vector().has_value());  // the failure was not kept
    EXPECT_EQ(q.vector()->size(), 4u);
    EXPECT_EQ(fake.requests().size(), 2u);

    embed::testing::reinit();  // even with the embedder's cache emptied
    EXPECT_TRUE(q.vector().has_value());
    EXPECT_EQ(fake.requests().size(), 2u);
}

}  // namespace
}  // namespace qv::retrieval
