// like_any_length answers as SQLite's LIKE does, above LIKE's limit on
// pattern length too.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "corelib/sqlite/like_any_length.h"
#include "corelib/sqlite/sqlite.h"

namespace {

using qv::sqlite::Connection;
using qv::sqlite::like_matches;

Connection memory_connection() {
    auto conn = Connection::open_uri("file:like-any-length?mode=memory", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(conn.ok()) << conn.error().to_string();
    return std::move(conn).value();
}

// 1, 0 or NULL (nullopt) for `sql` with ?1 = pattern and ?2 = text.
std::optional<int64_t> ask(Connection& conn, const std::string& sql, const std::string& pattern,
                           const std::string& text) {
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt.ok()) << stmt.error().to_string();
    EXPECT_TRUE(stmt->bind_all(pattern, text).ok());
    auto row = stmt->step();
    EXPECT_TRUE(row.ok() && *row) << sql;
    if (stmt->is_null(0)) return std::nullopt;
    return stmt->column_int64(0);
}

// Pieces the texts and patterns are made of: wildcards, ASCII letters in
// both cases, non-ASCII letters in both cases, a NUL, and bytes that are no
// valid UTF-8 (a lone continuation byte, a lone lead byte, a surrogate, an
// overlong "A", a lead byte followed by too many continuation bytes).
const std::vector<std::string> kPieces = {
    "%",
    "_",
    "a",
    "A",
    "b",
    "é",
    "É",
    "😀",
    std::string(1, '\0'),
    "\x80",
    "\xC3",
    "\xED\xA0\x80",
    "\xC1\x81",
    "\xC3\xA9\xA9",
};

std::string join(const std::vector<size_t>& picks) {
    std::string s;
    for (size_t i : picks) s += kPieces[i];
    return s;
}

}  // namespace

// Every pair checked three ways: LIKE itself, the matcher, and the SQL
// function on a connection whose LIKE limit is 1 byte, so that every
// pattern but the shortest takes the matcher's path.
TEST(LikeAnyLength, AnswersAsLikeDoes) {
    Connection reference = memory_connection();
    Connection low = memory_connection();
    sqlite3_limit(low.raw(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 1);

    std::vector<std::pair<std::string, std::string>> pairs = {
        {"", ""},
        {"%", ""},
        {"_", ""},
        {"a", "A"},
        {"%B%", "abc"},
        {"a_c", "abc"},
        {"a_c", "aéc"},
        {"a_c", "a😀c"},
        {"é", "É"},
        {"%%a%%", "bab"},
        {"%a_", "aab"},
        {"_%_", "x"},
        {"a%", "a"},
        {"%ab", "aab"},
        {"ab%ba", "aba"},
        {"%_b_%", "abb"},
        {"\xC1\x81", "A"},
        {"\xED\xA0\x80", "\xC1\x81"},
        {"_", "\xC3\xA9\xA9"},
        {"a", std::string("a\0b", 3)},
        {std::string("a\0z", 3), "a"},
    };
    std::mt19937 random(7);  // fixed: the same pairs every run
    std::uniform_int_distribution<size_t> piece(0, kPieces.size() - 1);
    std::uniform_int_distribution<int> length(0, 6);
    for (int i = 0; i < 20'000; ++i) {
        std::vector<size_t> p(length(random)), t(length(random));
        for (auto& x : p) x = piece(random);
        for (auto& x : t) x = piece(random);
        pairs.emplace_back(join(p), join(t));
    }
    for (const auto& [pattern, text] : pairs) {
        SCOPED_TRACE(fmt::format("'{}' LIKE '{}'", text, pattern));
        const auto like = ask(reference, "SELECT ?2 LIKE ?1", pattern, text);
        ASSERT_TRUE(like.has_value());
        EXPECT_EQ(like_matches(pattern, text), *like == 1);
        EXPECT_EQ(ask(low, "SELECT like_any_length(?1, ?2)", pattern, text), like);
    }
}

TEST(LikeAnyLength, NullGivesNull) {
    Connection conn = memory_connection();
    for (const char* sql : {"SELECT like_any_length(NULL, 'a')", "SELECT like_any_length('a', NULL)"}) {
        auto stmt = conn.prepare(sql);
        ASSERT_TRUE(stmt.ok());
        ASSERT_TRUE(*stmt->step());
        EXPECT_TRUE(stmt->is_null(0)) << sql;
    }
}

// Around SQLite's limit, and far beyond it with a "%" every other byte,
// which SQLite's own matcher would follow one level of recursion each.
TEST(LikeAnyLength, PatternsOfAnyLength) {
    Connection conn = memory_connection();
    const int limit = sqlite3_limit(conn.raw(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::string text(120'000, ' ');
    for (char& c : text) c = static_cast<char>(letter(random));
    for (int bytes : {limit - 1, limit, limit + 1, 2 * limit}) {
        SCOPED_TRACE(bytes);
        const auto n = static_cast<size_t>(bytes);
        std::string found = "%" + text.substr(1'000, n - 2) + "%";
        for (char& c : found) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(ask(conn, "SELECT like_any_length(?1, ?2)", found, text), 1);
        const std::string missing = "%" + text.substr(1'000, n - 3) + "#%";
        EXPECT_EQ(ask(conn, "SELECT like_any_length(?1, ?2)", missing, text), 0);
    }
    std::string deep;
    for (int i = 0; i < 1'000'000; ++i) deep += "%x";
    EXPECT_EQ(ask(conn, "SELECT like_any_length(?1, ?2)", deep, std::string(1'000'000, 'x')), 1);
    EXPECT_EQ(ask(conn, "SELECT like_any_length(?1, ?2)", deep, std::string(999'999, 'x')), 0);
}

// A pattern past LIKE's limit costs each row in proportion to its own text,
// not to the pattern: a text with fewer bytes than the pattern has
// characters other than "%" is refused without a step, whatever the pattern
// (a pasted log of megabytes against a store of short texts), and a text
// long enough to hold it is walked in about its own length.
TEST(LikeAnyLength, WorkFollowsTheTextsNotThePattern) {
    Connection conn = memory_connection();
    const int limit = sqlite3_limit(conn.raw(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
    std::mt19937 random(11);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::string long_text(4 * static_cast<size_t>(limit), ' ');
    for (char& c : long_text) c = static_cast<char>(letter(random));
    ASSERT_TRUE(conn.exec("CREATE TABLE t(x TEXT)").ok());
    {
        auto insert = conn.prepare("INSERT INTO t VALUES (?1)");
        ASSERT_TRUE(insert.ok());
        for (int i = 0; i < 1000; ++i) {
            ASSERT_TRUE(insert->bind(1, fmt::format("a short text {} of its own", i)).ok());
            ASSERT_TRUE(insert->execute().ok());
        }
        ASSERT_TRUE(insert->bind(1, long_text).ok());
        ASSERT_TRUE(insert->execute().ok());
    }
    const std::string held = long_text.substr(1'000, 2 * static_cast<size_t>(limit));
    std::string shouted = held;
    for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string spread = held;  // a "%" or a "_" every 1,000 bytes
    for (size_t i = 500; i < spread.size(); i += 1'000) spread[i] = i % 2000 == 500 ? '%' : '_';
    std::string blanks(8 * static_cast<size_t>(limit), ' ');
    struct Case {
        const char* what;
        std::string pattern;
        int64_t rows;    // matching
        uint64_t texts;  // walked by the matcher
    };
    const std::vector<Case> cases = {
        {"held by the long text", "%" + held + "%", 1, 1},
        {"in the other case", "%" + shouted + "%", 1, 1},
        {"with wildcards inside", "%" + spread + "%", 1, 1},
        {"held by none", "%" + held + "#%", 0, 1},
        {"longer than every text", "%" + long_text + long_text + "%", 0, 0},
        {"blanks longer than every text", blanks, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = qv::sqlite::like_work();
        auto stmt = conn.prepare("SELECT COUNT(*) FROM t WHERE like_any_length(?1, x)");
        ASSERT_TRUE(stmt.ok());
        ASSERT_TRUE(stmt->bind(1, c.pattern).ok());
        ASSERT_TRUE(*stmt->step());
        EXPECT_EQ(stmt->column_int64(0), c.rows);
        const auto after = qv::sqlite::like_work();
        EXPECT_EQ(after.texts - before.texts, c.texts);
        EXPECT_LE(after.steps - before.steps, 2 * long_text.size());
    }
    // The matcher alone refuses a text too short for the pattern at once.
    const auto before = qv::sqlite::like_work();
    EXPECT_FALSE(like_matches("%" + held + "%", held.substr(1)));
    EXPECT_EQ(qv::sqlite::like_work().steps, before.steps);
}
