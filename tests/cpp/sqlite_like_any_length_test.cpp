// like_any_length answers as SQLite's LIKE does, above LIKE's limit on
// pattern length too.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "corelib/sqlite/like_any_length.h"
#include "corelib/sqlite/sqlite.h"
#include "tests/cpp/like_steps_util.h"

namespace {

using qv::sqlite::Connection;
using qv::sqlite::like_matches;
using qv::testing_like::like_step_bound;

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
        {"%a%", std::string("b\0a", 3)},
        {"%a%b%", std::string("a\0b", 3)},
        {"%b", std::string("ab\0b", 4)},
        {"%a_%", std::string("a\0", 2)},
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

// A letter searched in either case from every place of texts of every
// length around the sixteen bytes the search reads at a time: found where
// LIKE finds it, never before the place the search starts from.
TEST(LikeAnyLength, FindsALetterFromEveryPlace) {
    Connection conn = memory_connection();
    for (size_t n = 1; n <= 40; ++n) {
        for (size_t at = 0; at < n; ++at) {
            std::string text(n, 'x');
            text[at] = at % 2 ? 'Q' : 'q';
            for (size_t from = 0; from <= n; ++from) {
                // The anchored first segment puts the search for "q" at `from`.
                const std::string pattern = text.substr(0, from) + "%q%";
                SCOPED_TRACE(fmt::format("'{}' LIKE '{}'", text, pattern));
                const auto like = ask(conn, "SELECT ?2 LIKE ?1", pattern, text);
                ASSERT_TRUE(like.has_value());
                EXPECT_EQ(like_matches(pattern, text), *like == 1);
            }
        }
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
// long enough to hold it is walked in steps linear in the two (times log m
// where a segment of m > 64 characters holds a "_").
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
        EXPECT_LE(after.steps - before.steps, like_step_bound(c.pattern, long_text.size()));
    }
    // The matcher alone refuses a text too short for the pattern at once.
    const auto before = qv::sqlite::like_work();
    EXPECT_FALSE(like_matches("%" + held + "%", held.substr(1)));
    EXPECT_EQ(qv::sqlite::like_work().steps, before.steps);
}

namespace {

// A pasted log: lines of a few kinds, so that whole lines repeat at many
// places, with snake_case names (their "_" a wildcard in a query) or without.
std::string pasted_log(size_t bytes, bool snake, uint32_t seed = 3) {
    std::mt19937 random(seed);
    const char* sep = snake ? "_" : "-";
    std::string log;
    while (log.size() < bytes) {
        const auto kind = random() % 4;
        if (kind == 0) {
            log += fmt::format("INFO worker{}{} GET /api/items/{} status=200\n", sep, random() % 4, random() % 7);
        } else if (kind == 1) {
            log += fmt::format("WARN pool{}timeout retry{}count={} elapsed{}ms={}\n", sep, sep, random() % 3, sep,
                               random() % 5);
        } else {
            log += "DEBUG heartbeat ok\n";
        }
    }
    log.resize(bytes);
    return log;
}

std::string every(std::string s, size_t from, size_t gap, char c) {
    for (size_t i = from; i < s.size(); i += gap) s[i] = c;
    return s;
}

}  // namespace

// Patterns whose segments run from a few characters to thousands, cut from
// a text that repeats its lines (so they nearly match at many places), with
// "_" and "%" put in, letters in the other case, a character changed, and
// multi-byte, invalid and NUL bytes in both: every literal search, Shift-And
// and correlation answers as LIKE does, through like_matches and through the
// SQL function.
TEST(LikeAnyLength, LongSegmentsAnswerAsLikeDoes) {
    Connection conn = memory_connection();
    std::mt19937 random(17);
    const std::vector<std::string> odd = {
        "é", "É", "😀", "\x80", "\xC3", "\xED\xA0\x80", "\xC1\x81", std::string(1, '\0')};
    int matched = 0;
    for (int round = 0; round < 1000; ++round) {
        std::string text = pasted_log(200 + random() % 6000, round % 2 == 0, static_cast<uint32_t>(round));
        for (int k = random() % 4; k > 0; --k) {
            text.insert(random() % text.size(), odd[random() % (round % 7 == 0 ? odd.size() : odd.size() - 1)]);
        }
        const size_t from = random() % text.size();
        std::string pattern = text.substr(from, random() % std::min<size_t>(text.size() - from + 1, 3000));
        const auto kind = random() % 6;
        if (kind == 1) pattern = every(pattern, random() % 40, 1 + random() % 40, '_');
        if (kind == 2) pattern = every(pattern, random() % 200, 1 + random() % 300, '%');
        if (kind == 3) pattern = every(every(pattern, 7, 23, '_'), random() % 500, 1 + random() % 700, '%');
        if (kind == 4 && !pattern.empty()) pattern[random() % pattern.size()] = 'Q';
        if (kind == 5) {
            for (char& c : pattern) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        if (random() % 3 == 0) pattern.insert(random() % (pattern.size() + 1), odd[random() % odd.size()]);
        const auto anchors = random() % 4;
        if (anchors != 1) pattern.insert(0, "%");
        if (anchors != 2) pattern += "%";
        SCOPED_TRACE(fmt::format("round {}: {} bytes against {}", round, pattern.size(), text.size()));
        const auto like = ask(conn, "SELECT ?2 LIKE ?1", pattern, text);
        ASSERT_TRUE(like.has_value());
        EXPECT_EQ(like_matches(pattern, text), *like == 1);
        EXPECT_EQ(ask(conn, "SELECT like_any_length(?1, ?2)", pattern, text), like);
        matched += *like == 1;
    }
    // Both answers are well represented.
    EXPECT_GT(matched, 100);
    EXPECT_LT(matched, 900);
}

// Past LIKE's limit, with the pattern's length in runs of "%": a run of "%"
// matches as one does, so LIKE itself answers the pattern with its runs
// made single.
TEST(LikeAnyLength, BeyondLikesLimitAnswersAsLikeWithSingleWildcards) {
    Connection conn = memory_connection();
    const int limit = sqlite3_limit(conn.raw(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
    std::mt19937 random(23);
    std::uniform_int_distribution<size_t> piece(0, kPieces.size() - 1);
    for (int round = 0; round < 300; ++round) {
        std::string pattern, single, text;
        for (int k = random() % 8; k > 0; --k) {
            const std::string p = kPieces[piece(random)];
            const std::string run = p == "%" ? std::string(static_cast<size_t>(limit) / 4 + random() % 1000, '%') : p;
            pattern += run;
            if (!(p == "%" && single.ends_with("%"))) single += p;
        }
        if (pattern.size() <= static_cast<size_t>(limit)) pattern += std::string(static_cast<size_t>(limit) + 1, '%');
        if (!single.ends_with("%")) single += "%";
        for (int k = random() % 10; k > 0; --k) text += kPieces[piece(random)];
        SCOPED_TRACE(fmt::format("round {}: '{}' LIKE '{}'", round, text, single));
        const auto like = ask(conn, "SELECT ?2 LIKE ?1", single, text);
        ASSERT_TRUE(like.has_value());
        EXPECT_EQ(ask(conn, "SELECT like_any_length(?1, ?2)", pattern, text), like);
        EXPECT_EQ(like_matches(pattern, text), *like == 1);
    }
}

// One statement keeps what it read of its pattern from row to row: rows
// that hold the query at once, further on, nowhere, or only in the other
// case, in every order (so that the first row to fail a first comparison
// comes anywhere), each answer as LIKE's on the same row.
TEST(LikeAnyLength, EveryRowOfAStatementAnswersAsLikeDoes) {
    Connection conn = memory_connection();
    const std::string log = pasted_log(3'000, false);
    const std::string other = pasted_log(3'000, false, 9);  // holds none of the queries
    for (const std::string& query : {log.substr(1'000, 800), "é" + log.substr(1'000, 800)}) {
        std::string shouted = query;
        for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::string changed = query;
        changed[changed.size() / 2] = '#';
        std::vector<std::string> rows = {query + other, other + query, other + changed + other, "é" + shouted + "é",
                                         other};
        std::sort(rows.begin(), rows.end());
        do {
            ASSERT_TRUE(conn.exec("DROP TABLE IF EXISTS t; CREATE TABLE t(x TEXT)").ok());
            auto insert = conn.prepare("INSERT INTO t VALUES (?1)");
            ASSERT_TRUE(insert.ok());
            for (const auto& row : rows) {
                ASSERT_TRUE(insert->bind(1, row).ok());
                ASSERT_TRUE(insert->execute().ok());
            }
            auto stmt = conn.prepare("SELECT like_any_length(?1, x), x LIKE ?1 FROM t ORDER BY rowid");
            ASSERT_TRUE(stmt.ok());
            ASSERT_TRUE(stmt->bind(1, "%" + query + "%").ok());
            int rows_seen = 0;
            int matched = 0;
            for (auto row = stmt->step(); row.ok() && *row; row = stmt->step(), ++rows_seen) {
                EXPECT_EQ(stmt->column_int64(0), stmt->column_int64(1)) << "row " << rows_seen;
                matched += stmt->column_int64(1) == 1;
            }
            EXPECT_EQ(rows_seen, 5);
            EXPECT_EQ(matched, 3);
        } while (std::next_permutation(rows.begin(), rows.end()));
    }
}

// A pasted log against a pasted log, with and without "_", matching or
// missing only at the end (where a matcher that backtracks pays the query's
// length at every place a line starts): the answer is the one the case is
// made to have (LIKE's too, at the smallest scale), one text is walked, the
// steps stay within like_pattern.h's bound, and making both lengths four
// times longer makes them at most about four times more (log m aside; the
// largest scale is past LIKE's limit).
TEST(LikeAnyLength, WorkIsLinearInPatternAndText) {
    Connection conn = memory_connection();
    const int limit = sqlite3_limit(conn.raw(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
    // At scale 1: the stored text's bytes and the query's.
    constexpr size_t kText = 16'000;
    constexpr size_t kQuery = 4'000;
    struct Case {
        const char* what;
        std::function<std::pair<std::string, std::string>(size_t)> make;  // pattern and text for a scale
        bool matches;
    };
    const auto log_case = [](bool snake, const char* tail, size_t gap_of_percent, size_t query_bytes) {
        return [=](size_t scale) {
            const std::string text = pasted_log(kText * scale, snake);
            std::string query = text.substr(0, query_bytes * scale);
            if (gap_of_percent > 0) query = every(query, gap_of_percent / 2, gap_of_percent, '%');
            return std::make_pair("%" + query + tail + "%", text);
        };
    };
    const std::vector<Case> cases = {
        {"a log, found", log_case(false, "", 0, kQuery), true},
        {"a log, missing at the end", log_case(false, "zebra", 0, kQuery), false},
        {"a log, found past a first place that fails",
         [](size_t scale) {
             const std::string text = pasted_log(kText * scale, false);
             return std::make_pair("%" + text.substr(text.size() - kQuery * scale) + "%", text);
         },
         true},
        {"a log with _, found", log_case(true, "", 0, kQuery), true},
        {"a log with _, missing at the end", log_case(true, "zebra", 0, kQuery), false},
        {"a log with _, half its length, missing", log_case(true, "zebra", 0, kText / 2), false},
        {"a log with _ cut by % every 50 bytes, missing", log_case(true, "zebra", 50, kQuery), false},
        {"a log with _ cut by % every 1,000 bytes, missing", log_case(true, "zebra", 1'000, kQuery), false},
        {"one line a thousand times and more, missing",
         [](size_t scale) {
             std::string line = "WARN pool_timeout retry_count=2 elapsed_ms=4\n", text, query;
             while (text.size() < kText * scale) text += line;
             while (query.size() < kQuery * scale) query += line;
             return std::make_pair("%" + query + "WARN pool_timeout retry_count=3%", text);
         },
         false},
        {"a run of one letter, literal, missing",
         [](size_t scale) {
             return std::make_pair("%" + std::string(kQuery * scale, 'a') + "b%", std::string(kText * scale, 'A'));
         },
         false},
        {"a run of one letter with _, missing",
         [](size_t scale) {
             return std::make_pair("%" + every(std::string(kQuery * scale, 'a'), 1, 2, '_') + "b%",
                                   std::string(kText * scale, 'a'));
         },
         false},
        {"anchored at both ends, in the other case",
         [](size_t scale) {
             const std::string text = pasted_log(kText * scale, true);
             std::string shouted = text;
             for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return std::make_pair(
                 shouted.substr(0, kQuery * scale) + "%" + shouted.substr(text.size() - kQuery * scale), text);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t steps_before = 0;  // at the scale before
        for (size_t scale : {size_t{1}, size_t{4}, size_t{16}}) {
            SCOPED_TRACE(scale);
            const auto [pattern, text] = c.make(scale);
            const auto before = qv::sqlite::like_work();
            EXPECT_EQ(ask(conn, "SELECT like_any_length(?1, ?2)", pattern, text), c.matches ? 1 : 0);
            const auto after = qv::sqlite::like_work();
            EXPECT_EQ(after.texts - before.texts, 1u);
            const uint64_t steps = after.steps - before.steps;
            EXPECT_LE(steps, like_step_bound(pattern, text.size()));
            if (scale > 1) {
                EXPECT_LE(steps, 5 * steps_before);
            }
            steps_before = steps;
            if (pattern.size() <= static_cast<size_t>(limit) && scale == 1) {
                EXPECT_EQ(ask(conn, "SELECT ?2 LIKE ?1", pattern, text), c.matches ? 1 : 0);
            }
        }
    }
}
