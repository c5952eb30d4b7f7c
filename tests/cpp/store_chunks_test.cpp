#include <gtest/gtest.h>

#include <fmt/format.h>

#include "corelib/store/chunks.h"
#include "corelib/tokens/tokenizer.h"
#include "corelib/util/fnv.h"
#include "tests/cpp/decision_util.h"
#include "tests/cpp/support/write_lock_scans.h"

namespace {

using namespace qv;
using namespace qv::testing_causal;

TEST(StoreChunks, SignatureExamples) {
    EXPECT_EQ(store::to_string(store::sparse_code("abc")), "640a722d76c7e97ee71fa2190541574b");
    // The only token decides every bit, whatever the surrounding case and punctuation.
    EXPECT_EQ(store::sparse_code("  ABC!"), store::sparse_code("abc"));
    // No tokens: the lowercased whole text is the one token.
    EXPECT_EQ(store::sparse_code("IT IS A"), store::sparse_code("it is a"));
    EXPECT_NE(store::sparse_code("it is a"), store::sparse_code("it  is a"));
    EXPECT_EQ(store::to_string(store::sparse_code("")), store::to_string(store::sparse_code("")));
    // Camel-case parts do not vote.
    EXPECT_EQ(store::sparse_code("getUserName"), store::sparse_code("getusername"));
}

// Each token votes +1 on its set hash bits and -1 on the others; a bit is
// set when its sum is above zero. Long texts pass the 255 tokens a packed
// byte counter holds; even counts give tied bits, which stay clear.
TEST(StoreChunks, SignatureIsTheMajorityVoteOfTokenHashes) {
    auto voted = [](std::string_view text) {
        auto tokens = patterns::tokenizer::tokenize(text, false);
        std::array<int64_t, 128> votes{};
        for (const auto& t : tokens) {
            const uint64_t h1 = hash::fnv1a64(t);
            const uint64_t h2 = hash::fnv1a64_update(h1, "#2");
            for (int i = 0; i < 64; ++i) {
                votes[i] += ((h1 >> i) & 1U) ? 1 : -1;
                votes[64 + i] += ((h2 >> i) & 1U) ? 1 : -1;
            }
        }
        store::SparseCode code;
        for (int i = 0; i < 64; ++i) {
            if (votes[i] > 0) code.low |= uint64_t{1} << i;
            if (votes[64 + i] > 0) code.high |= uint64_t{1} << i;
        }
        return code;
    };
    auto words = [](int n, int spread) {
        std::string out;
        for (int i = 0; i < n; ++i) out += fmt::format("w{} ", (i * 7919) % spread);
        return out;
    };
    const std::string texts[] = {
        "retry the flaky upload with backoff",
        "alpha beta",
        "same same same other",
        "Ünïcode wörds ✅ and ascii",
        words(254, 40),
        words(255, 40),
        words(256, 3),
        words(511, 97),
        words(1200, 1200),
    };
    for (const auto& t : texts) EXPECT_EQ(store::sparse_code(t), voted(t)) << t.substr(0, 40);
}

TEST(StoreChunks, SignatureTextForm) {
    const std::string hex32 = "640a722d76c7e97ee71fa2190541574b";
    struct Case {
        std::string text;
        std::optional<std::string> reads_as;  // canonical form, or nullopt when refused
    };
    const Case cases[] = {
        {hex32, hex32},
        {"+" + hex32, hex32},
        {"640A722D76C7E97EE71FA2190541574B", hex32},
        {"0" + hex32, hex32},  // 33 digits, 32 significant
        {"1f", "0000000000000000000000000000001f"},
        {"1" + hex32, std::nullopt},  // 33 significant digits
        {"-" + hex32, std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"12 34", std::nullopt},
        {"0x1f", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = store::parse_sparse_code(c.text);
        ASSERT_EQ(got.has_value(), c.reads_as.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(store::to_string(*got), *c.reads_as) << c.text;
        }
    }
    EXPECT_EQ(store::hamming_distance({0b1011, 1}, {0b0001, 0}), 3);
    EXPECT_EQ(store::hamming_distance({~0ULL, ~0ULL}, {0, 0}), 128);
}

TEST(StoreChunks, IdsAndNormalisation) {
    EXPECT_EQ(store::make_chunk_id("d", 123, 42), "d12342");
    EXPECT_EQ(store::make_chunk_id("outcome", -5, 0), "o-50");
    EXPECT_EQ(store::make_chunk_id("", 7, 1), "c71");
    EXPECT_EQ(store::normalize_text("  Hello\tWORLD   foo \n"), "hello world foo");
    EXPECT_EQ(store::normalize_text("\xC3\x84"
                                    "BC\xE3\x80\x80Stra\xC3\x9F"
                                    "e"),
              "\xC3\xA4"
              "bc stra\xC3\x9F"
              "e");
    EXPECT_EQ(store::normalize_text(" \t "), "");
    // Every ASCII whitespace byte separates words; other control bytes do not.
    EXPECT_EQ(store::normalize_text("\vA\x0c\rB\x1c\x1f C\t\n"), "a b\x1c\x1f c");
    EXPECT_EQ(store::normalize_text("Mix\xC2\xA0"
                                    "ED \xC3\x84 Z"),
              "mix ed \xC3\xA4 z");
}

TEST(StoreChunks, IdenticalTextReusesOldestChunk) {
    auto s = open_mem();
    exec(s,
         "INSERT INTO chunks (id, text, created_at) VALUES ('c-new', 'same words here', 200),"
         " ('c-old', 'same words here', 100)");
    const int64_t before = rows(s, "chunks");
    auto pc = s.conn();
    ASSERT_TRUE(pc.ok());
    ::testing::internal::CaptureStderr();
    auto id = store::upsert_chunk(**pc, "same words here", 999, "d");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(id.ok()) << id.error().to_string();
    EXPECT_EQ(*id, "c-old");
    EXPECT_EQ(rows(s, "chunks"), before);
    // The reused chunk gets its postings.
    EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM bm25_index WHERE chunk_id = 'c-old'"), 3);
}

TEST(StoreChunks, NearDuplicateNotedAndStoredSeparately) {
    auto s = open_mem();
    const std::string text = "Switched the cache layer to Redis";  // 33 characters
    const store::SparseCode code = store::sparse_code(text);
    auto flip = [&](int bits) {
        store::SparseCode c = code;
        for (int i = 0; i < bits; ++i) c.low ^= uint64_t{1} << (i * 7);
        return store::to_string(c);
    };
    struct Stored {
        const char* id;
        std::string text;
        std::string code;
        bool noted;
    };
    const Stored stored[] = {
        {"c-d0", "switched THE cache layer to redis!!", flip(0), true},
        {"c-d1", "some other text of enough length", flip(1), true},
        {"c-d2", "yet another text, long enough too", flip(2), true},
        {"c-d3", "a third bit makes it too far away", flip(3), false},
        {"c-short", "nineteen characters", flip(0), false},   // 19 characters: never compared
        {"c-twenty", "twenty characters!!!", flip(0), true},  // 20 characters
        {"c-bad", "unparseable signature stored here", "-" + flip(0), false},
        {"c-upper", "uppercase signature stored right here",
         "+" + fmt::format("{:X}", code.high) + fmt::format("{:016X}", code.low), true},
    };
    for (const auto& r : stored) {
        exec(s, fmt::format("INSERT INTO chunks (id, text, created_at, sparse_code) VALUES ('{}', '{}', 1, '{}')", r.id,
                            r.text, r.code));
    }
    auto pc = s.conn();
    ASSERT_TRUE(pc.ok());
    ::testing::internal::CaptureStderr();
    auto id = store::upsert_chunk(**pc, text, 1700000000, "");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(id.ok()) << id.error().to_string();
    EXPECT_TRUE(id->starts_with("c1700000000")) << *id;
    for (const auto& r : stored) {
        const std::string note = fmt::format(
            "chunk reuse: near-duplicate of {} (hamming \xE2\x89\xA4 2) \xE2\x80\x94 exact text differs, keeping separate node\n",
            r.id);
        EXPECT_EQ(err.find(note) != std::string::npos, r.noted) << r.id << "\n" << err;
    }
    EXPECT_EQ(rows(s, "chunks"), static_cast<int64_t>(std::size(stored)) + 1);

    // A new text under 20 characters is not compared at all.
    ::testing::internal::CaptureStderr();
    auto short_id = store::upsert_chunk(**pc, "nineteen character", 1, "c");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(short_id.ok());
}

TEST(StoreChunks, ReuseFollowsRollbacksAndOtherWriters) {
    auto s = open_mem();
    auto pc = s.conn();
    ASSERT_TRUE(pc.ok());
    auto& conn = **pc;
    auto chunk_text = [&](const std::string& id) {
        auto st = conn.prepare("SELECT text FROM chunks WHERE id = ?1");
        EXPECT_TRUE(st.ok() && st->bind(1, id).ok());
        return *st->step() ? st->column_text(0) : std::string("(missing)");
    };
    // A chunk written in a transaction that rolls back is not reused later,
    // even when another text takes its row.
    std::string ghost;
    {
        auto tx = sqlite::Transaction::begin(conn);
        ASSERT_TRUE(tx.ok());
        ghost = *store::upsert_chunk(conn, "alpha text", 1, "c");
        EXPECT_EQ(*store::upsert_chunk(conn, "alpha text", 2, "c"), ghost);  // seen inside the transaction
        ASSERT_TRUE(tx->rollback().ok());
    }
    const std::string beta = *store::upsert_chunk(conn, "beta text", 3, "c");
    const std::string alpha = *store::upsert_chunk(conn, "alpha text", 4, "c");
    EXPECT_NE(alpha, ghost);
    EXPECT_EQ(chunk_text(alpha), "alpha text");
    EXPECT_EQ(*store::upsert_chunk(conn, "beta text", 5, "c"), beta);

    // Rows written by other connections, and a rewritten table, are seen.
    exec(s, "INSERT INTO chunks (id, text, created_at) VALUES ('c-other', 'gamma text', 0)");
    EXPECT_EQ(*store::upsert_chunk(conn, "gamma text", 6, "c"), "c-other");
    exec(s,
         "DELETE FROM bm25_index; DELETE FROM chunks;"
         " INSERT INTO chunks (id, text, created_at) VALUES ('c-new-alpha', 'alpha text', 0)");
    EXPECT_EQ(*store::upsert_chunk(conn, "alpha text", 7, "c"), "c-new-alpha");
    const std::string beta_again = *store::upsert_chunk(conn, "beta text", 8, "c");
    EXPECT_NE(beta_again, beta);
    EXPECT_EQ(chunk_text(beta_again), "beta text");
    EXPECT_EQ(rows(s, "chunks"), 2);
}

// A taken id means another writer's counter runs ahead on this stem: the
// next attempt jumps past the stored ids of the stem (digits only after it)
// from the refused one on, whatever the prefix letter's width in bytes.
TEST(StoreChunks, TakenIdMovesTheCounterPastTheStem) {
    struct Case {
        const char* name;
        std::string prefix;
        std::vector<std::string> stored;
        uint64_t counter;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"ahead on the stem",
         "o",
         {"o5900000", "o5900001", "o5900007", "o5900050x", "d5900060", "o51234567890123456789"},
         900000,
         "o5900008"},
        {"a counter gaining a digit", "o", {"o5999", "o51000", "o51003"}, 999, "o51004"},
        {"two-byte prefix letter",
         "\u00e9",
         {"\u00e95900000", "\u00e95900001", "\u00e95900002", "\u00e95900003"},
         900000,
         "\u00e95900004"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = open_mem();
        auto pc = s.conn();
        ASSERT_TRUE(pc.ok());
        for (const auto& id : c.stored) {
            exec(s, fmt::format("INSERT INTO chunks (id, text, created_at) VALUES ('{}', 'filler {}', 5)", id, id));
        }
        store::CHUNK_ID_COUNTER.store(c.counter);
        auto id = store::upsert_chunk(**pc, "fresh text", 5, c.prefix);
        ASSERT_TRUE(id.ok()) << id.error().to_string();
        EXPECT_EQ(*id, c.expected);
    }
}

// Three writers in one second leave thousands of ids on one stem; a refused
// id reads the few stored after it, not the whole second's, while it holds
// the write lock.
TEST(StoreChunks, ATakenIdReadsOnlyTheIdsAfterIt) {
    qv::testing::trace_new_connections();
    auto s = open_mem();
    constexpr int kIds = 3000;
    constexpr uint64_t kFirst = 100000;
    exec(s, fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {})"
                        " INSERT INTO chunks (id, text, created_at) SELECT 'o5' || ({} + i), 'filler ' || i, 5 FROM n",
                        kIds - 1, kFirst));
    auto pc = s.conn();
    ASSERT_TRUE(pc.ok());
    // The first write of a process reads every chunk's signature once.
    ASSERT_TRUE(store::upsert_chunk(**pc, "warm text", 6, "o").ok());
    std::vector<std::string> long_statements;
    {
        const qv::testing::WriteLockScans scans(kIds / 3);
        auto tx = sqlite::Transaction::begin(**pc, sqlite::Transaction::Kind::Immediate);
        ASSERT_TRUE(tx.ok());
        store::CHUNK_ID_COUNTER.store(kFirst + kIds - 10);
        auto id = store::upsert_chunk(**pc, "fresh text", 5, "o");
        ASSERT_TRUE(id.ok()) << id.error().to_string();
        EXPECT_EQ(*id, fmt::format("o5{}", kFirst + kIds));
        ASSERT_TRUE(tx->commit().ok());
        long_statements = scans.statements();
    }
    EXPECT_EQ(long_statements, std::vector<std::string>{});
}

// Four refused inserts end the write with the collision error.
TEST(StoreChunks, FourRefusedIdsFail) {
    auto s = open_mem();
    auto pc = s.conn();
    ASSERT_TRUE(pc.ok());
    // Any second chunk of one time is refused as a uniqueness conflict.
    exec(s,
         "CREATE UNIQUE INDEX one_per_time ON chunks(created_at);"
         " INSERT INTO chunks (id, text, created_at) VALUES ('x', 'filler', 5)");
    const uint64_t before = store::CHUNK_ID_COUNTER.load();
    auto id = store::upsert_chunk(**pc, "fresh text", 5, "o");
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().to_string(), "chunk id collision after 4 retries");
    EXPECT_EQ(store::CHUNK_ID_COUNTER.load(), before + 4);
    EXPECT_EQ(rows(s, "chunks"), 1);
}

}  // namespace
