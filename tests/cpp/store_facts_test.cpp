/*
 * Checks how facts are written, revived, retired, listed and given embeddings. Tests call the
 * store functions, then read the tables with SQL where the returned values do not show what was
 * stored. The fixture gives each test its own in-memory store, and tests that depend on order or
 * timestamps move the test clock between writes. The last test stands outside the fixture because
 * it turns connection tracing on before opening its store, and it checks the cost of a replacement
 * as well as its result.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <vector>

#include "corelib/store/facts.h"
#include "corelib/util/clock.h"
#include "tests/cpp/store_rows_util.h"
#include "tests/cpp/support/write_lock_scans.h"

namespace {

using namespace qv;
using namespace qv::testing_rows;

struct StoreFacts : ::testing::Test {
    store::CausalStore s = open_mem();
    // Undoes any time a test set, since the clock is shared beyond this fixture.
    void TearDown() override { clock::reset_now(); }

    int64_t fact(const char* key, const char* value, const char* scope = "user", double confidence = 0.8,
                 const char* source = "agent") {
        auto r = store::upsert_fact(s, key, value, scope, source, confidence);
        if (!r.ok()) {
            // The helper returns a value, so it cannot use ASSERT; it records the failure and
            // hands back -1.
            ADD_FAILURE() << r.error().to_string();
            return -1;
        }
        return *r;
    }
    std::vector<int64_t> listed(std::optional<std::string_view> scope, uint64_t limit = 100) {
        auto r = store::facts_by_scope(s, scope, limit);
        EXPECT_TRUE(r.ok()) << r.error().to_string();
        std::vector<int64_t> ids;
        if (r.ok())
            for (const auto& f : *r) ids.push_back(f.id);
        return ids;
    }
};

TEST_F(StoreFacts, RecordingTwiceKeepsTheId) {
    clock::set_now_for_tests(1000);
    const int64_t id = fact("editor", "vim", "user", 0.5, "agent");
    clock::set_now_for_tests(2000);
    // Key, value and scope together identify a fact. Confidence and source are not part of that
    // identity, so differing ones update the same row.
    EXPECT_EQ(fact("editor", "vim", "user", 0.9, "cli"), id);

    auto all = store::facts_by_scope(s, std::nullopt, 10);
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), 1u);
    const auto& f = (*all)[0];
    EXPECT_EQ(f.id, id);
    // Only the first recording sets the creation time; the second, at 2000, moves the update time
    // alone.
    EXPECT_EQ(f.created_at, 1000);
    EXPECT_EQ(f.updated_at, 2000);
    EXPECT_DOUBLE_EQ(f.confidence, 0.9);
    EXPECT_EQ(f.source, "cli");
}

TEST_F(StoreFacts, RecordingARetiredFactRevivesIt) {
    const int64_t id = fact("db", "postgres");
    // Another value under the same key is a second live fact: upsert_fact by itself retires
    // nothing.
    const int64_t other = fact("db", "mysql");
    // The link is set by hand so that the revival below has two columns to clear, superseded_by as
    // well as valid_to.
    exec(s, fmt::format("UPDATE agent_facts SET superseded_by = {} WHERE id = {}", other, id));
    ASSERT_TRUE(store::invalidate_fact(s, id).value());
    EXPECT_EQ(listed(std::nullopt), std::vector<int64_t>{other});

    EXPECT_EQ(fact("db", "postgres"), id);
    EXPECT_EQ(text_of(s, fmt::format("SELECT valid_to FROM agent_facts WHERE id = {}", id)), "<null>");
    EXPECT_EQ(text_of(s, fmt::format("SELECT superseded_by FROM agent_facts WHERE id = {}", id)), "<null>");
    const auto ids = listed(std::nullopt);
    // No clock is set in this test, so both facts may carry the same time; comparing sets keeps
    // the list order out of the check.
    EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()), (std::set<int64_t>{id, other}));
    // Still two rows: the revival reused the retired row and did not add a third.
    EXPECT_EQ(rows(s, "agent_facts"), 2);
}

TEST_F(StoreFacts, ConfidenceIsClamped) {
    // Values outside 0 to 1 are moved to the nearer end, so 1.7 is stored as 1.0 and -0.2 as 0.0;
    // values inside the range and both ends stay as given.
    const struct { double given, stored; } cases[] = {{1.7, 1.0}, {-0.2, 0.0}, {0.35, 0.35}, {1.0, 1.0}, {0.0, 0.0}};
    int n = 0;
    for (const auto& c : cases) {
        // A new key for each case gives it a row of its own, so no case updates the row of an
        // earlier one.
        const std::string key = fmt::format("k{}", n++);
        const int64_t id = fact(key.c_str(), "v", "user", c.given);
        auto pc = s.conn();
        ASSERT_TRUE(pc.ok());
        auto st = (*pc)->prepare(fmt::format("SELECT confidence FROM agent_facts WHERE id = {}", id));
        // The step must yield a row before its column can be read, so a missing fact stops the
        // test here.
        ASSERT_TRUE(st.ok() && st->step().value());
        EXPECT_DOUBLE_EQ(st->column_double(0), c.stored) << c.given;
    }
}

TEST_F(StoreFacts, ScopesAreSeparateAndChecked) {
    const int64_t u = fact("lang", "rust", "user");
    const int64_t a = fact("lang", "rust", "agent");
    const int64_t t = fact("lang", "rust", "tenant:acme");
    EXPECT_EQ(std::set<int64_t>({u, a, t}).size(), 3u);
    EXPECT_EQ(listed("agent"), std::vector<int64_t>{a});

    const int64_t facts_before = rows(s, "agent_facts");
    const int64_t postings_before = rows(s, "bm25_index");
    // An unlisted plain name, a colon with nothing before it and an empty scope are all refused,
    // while "tenant:acme" above is accepted.
    for (const char* bad : {"team", ":x", ""}) {
        auto r = store::upsert_fact(s, "color", "green", bad, "agent", 0.5);
        EXPECT_FALSE(r.ok()) << bad;
    }
    // A refused scope must leave neither a fact nor postings behind, so both tables are counted.
    EXPECT_EQ(rows(s, "agent_facts"), facts_before);
    EXPECT_EQ(rows(s, "bm25_index"), postings_before);
}

TEST_F(StoreFacts, PostingsAreWritten) {
    const int64_t id = fact("db_port", "5432");
    // Facts share the bm25_index table with chunks; the "fact:" prefix on the id keeps their
    // postings apart.
    const std::string doc = fmt::format("fact:{}", id);
    auto pc = s.conn();
    ASSERT_TRUE(pc.ok());
    auto st = (*pc)->prepare("SELECT token FROM bm25_index WHERE chunk_id = ?1 ORDER BY token");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind(1, doc).ok());
    std::vector<std::string> tokens;
    while (st->step().value()) tokens.push_back(st->column_text(0));
    // Key and value are both indexed, and "db_port" is split at the underscore. The query sorts
    // tokens as text, which puts the digits first.
    EXPECT_EQ(tokens, (std::vector<std::string>{"5432", "db", "port"}));
}

TEST_F(StoreFacts, InvalidateAndList) {
    clock::set_now_for_tests(100);
    const int64_t older = fact("a", "1");
    clock::set_now_for_tests(200);
    const int64_t newer = fact("b", "2", "session");
    clock::set_now_for_tests(300);
    const int64_t newest = fact("c", "3");

    EXPECT_EQ(listed(std::nullopt), (std::vector<int64_t>{newest, newer, older}));
    EXPECT_EQ(listed("user"), (std::vector<int64_t>{newest, older}));
    EXPECT_EQ(listed(std::nullopt, 2), (std::vector<int64_t>{newest, newer}));
    EXPECT_TRUE(listed(std::nullopt, 0).empty());

    EXPECT_TRUE(store::invalidate_fact(s, newer).value());
    // Retiring a fact twice, or an id that does not exist, is a successful call that returns
    // false, not an error.
    EXPECT_FALSE(store::invalidate_fact(s, newer).value());
    EXPECT_FALSE(store::invalidate_fact(s, 12345).value());
    // The clock still stands at 300 from the last write, and that becomes the time of retirement,
    // not the fact's own 200.
    EXPECT_EQ(scalar(s, fmt::format("SELECT valid_to FROM agent_facts WHERE id = {}", newer)), 300);
    EXPECT_EQ(listed(std::nullopt), (std::vector<int64_t>{newest, older}));
}

TEST_F(StoreFacts, EmbeddingIsReplacedAndNamed) {
    const int64_t id = fact("k", "v");
    const int64_t other = fact("k2", "v2");
    ASSERT_TRUE(store::upsert_fact_embedding(s, id, "m1", std::vector<float>{1, 2}).ok());
    ASSERT_TRUE(store::upsert_fact_embedding(s, id, "m2", std::vector<float>{3}).ok());
    // A fact has one embedding row whatever the model, so writing under "m2" replaces the "m1"
    // vector.
    EXPECT_EQ(rows(s, "agent_facts_embeddings"), 1);
    EXPECT_EQ(text_of(s, "SELECT model FROM agent_facts_embeddings"), "m2");
    // One float takes 4 bytes; the earlier vector of two floats would have given 8.
    EXPECT_EQ(scalar(s, "SELECT length(vector) FROM agent_facts_embeddings"), 4);
    // The model name is also kept on the fact's own row, and the two must agree after a
    // replacement.
    EXPECT_EQ(text_of(s, fmt::format("SELECT embedding_model FROM agent_facts WHERE id = {}", id)), "m2");

    // An empty vector is stored as an empty blob, not NULL.
    ASSERT_TRUE(store::upsert_fact_embedding(s, other, "m1", std::vector<float>{}).ok());
    EXPECT_EQ(scalar(s, fmt::format("SELECT length(vector) FROM agent_facts_embeddings WHERE fact_id = {}", other)), 0);
    // An unknown fact is refused and nothing is written.
    EXPECT_FALSE(store::upsert_fact_embedding(s, 999, "m1", std::vector<float>{1}).ok());
    // One row for each of the two known facts; the refused write added none.
    EXPECT_EQ(rows(s, "agent_facts_embeddings"), 2);
}

TEST_F(StoreFacts, FactsWithoutEmbedding) {
    const int64_t a = fact("alpha", "one");
    const int64_t b = fact("beta", "two");
    const int64_t c = fact("gamma", "three");
    const int64_t retired = fact("delta", "four");
    ASSERT_TRUE(store::invalidate_fact(s, retired).value());
    ASSERT_TRUE(store::upsert_fact_embedding(s, b, "m", std::vector<float>{1}).ok());

    // Without a limit this returns the live facts that have no vector, which leaves out both the
    // embedded "beta" and the retired "delta".
    auto r = store::facts_without_embedding(s, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].id, a);
    // The text returned is the key and the value joined by a space.
    EXPECT_EQ((*r)[0].text, "alpha one");
    EXPECT_EQ((*r)[1].id, c);
    EXPECT_EQ(store::facts_without_embedding(s, 1).value().size(), 1u);
}

// Replacing a key's value under the write lock visits that key's facts, not
// every fact of the scope nor every live fact.
TEST(StoreFactsReplace, RetiresByTheKeyAlone) {
    // Tracing applies to connections opened from here on, so this must come before open_mem.
    qv::testing::trace_new_connections();
    auto s = open_mem();
    constexpr int kFacts = 3000;
    // The 3000 rows cycle through 300 keys, 10 to each; "key7" belongs to i = 7, 307, and so on up
    // to 2707. They are inserted with SQL directly, without going through upsert_fact.
    exec(s, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {})"
                        " INSERT INTO agent_facts (key, value, scope, created_at, updated_at)"
                        " SELECT 'key' || (i % 300), 'value ' || i, 'user', 1, 1 FROM n",
                        kFacts));
    auto pc = s.conn();
    ASSERT_TRUE(pc.ok());
    std::vector<std::string> long_statements;
    int64_t retired = 0;
    {
        // Created before the transaction begins and read after its commit, so it covers the whole
        // time the write lock is held.
        const qv::testing::WriteLockScans scans(kFacts);
        // An immediate transaction takes the write lock at its start, so both the upsert and the
        // retirement run under it.
        auto tx = sqlite::Transaction::begin(**pc, sqlite::Transaction::Kind::Immediate);
        ASSERT_TRUE(tx.ok());
        auto id = store::upsert_fact(**pc, "key7", "the newest value", "user", "agent", 0.8);
        ASSERT_TRUE(id.ok());
        store::GraphChange change;
        // The new value is written first because its id is needed here, and it must survive while
        // the key's other values are retired.
        auto r = store::retire_other_values(**pc, "key7", "user", "the newest value", *id, 5, &change);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        retired = *r;
        ASSERT_TRUE(tx->commit().ok());
        long_statements = scans.statements();
    }
    // 3000 / 300 = 10 older values are retired; the new one is not counted.
    EXPECT_EQ(retired, kFacts / 300);
    EXPECT_EQ(long_statements, std::vector<std::string>{});
}

}  // namespace
