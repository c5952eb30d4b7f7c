/*
 * Checks the bench-tokens command through the command line, and calls its token estimate, query
 * splitter and totals table directly. The command tests enter a scratch working directory, write a
 * query file and usually a store there under relative names, then compare the exit code, standard
 * output and standard error. The scratch directory has to be in place before the first write,
 * because names such as m.db and q.txt resolve against the working directory. Reports are matched
 * as literal text, so a change in wording, spacing or token counting shows up here.
 */
#include "cli/bench/bench_tokens.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cli/bench/token_estimate.h"
#include "corelib/store/decisions.h"
#include "corelib/store/store.h"
#include "tests/cpp/bench_util.h"

namespace qv::cli::bench {
namespace {

using testing_bench::run_cli;
using testing_bench::TempCwd;

// Binary mode keeps \r\n as given on platforms that translate line ends, which the CRLF case
// relies on. The temporary stream closes at the end of the statement, so the text is written out
// before a command reads the file.
void write_file(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// m.db in the working directory with two decisions: a tagged redis one
// (event time 100) and an untagged, newer rust one.
void two_decisions() {
    // The store is local to this function, so it is closed before a command opens m.db itself. A
    // failed ASSERT leaves only this helper, and the calling test carries on.
    auto s = store::CausalStore::open("m.db");
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    for (auto [d, o, tag, conf, t] : {std::tuple{"used redis cache", "stampede on deploy", "caching", 0.8, 100},
                                      std::tuple{"pinned rust", "slow link", "", 0.6, 200}}) {
        store::DecisionRecord r;
        r.decision = d;
        r.outcome = o;
        r.relation = "caused";
        // Looks at the first character: an empty tag leaves task_tag unset instead of storing an
        // empty string.
        if (*tag) r.task_tag = tag;
        r.confidence = conf;
        r.event_time = t;
        ASSERT_TRUE(store::record_decision_full(*s, r).ok());
    }
}

const std::string kHead =
    "# bench-tokens (token efficiency, P6)\n\n"
    "db: m.db   queries: {}   topk: {}\n\n"
    "| query | strategy | entries | est. tokens |\n|---|---|---|---|\n";

std::string head(int queries, int topk) {
    std::string h = kHead;
    // Each replace fills the first {} still left, so the query count must go in before topk.
    h.replace(h.find("{}"), 2, std::to_string(queries));
    h.replace(h.find("{}"), 2, std::to_string(topk));
    return h;
}

TEST(BenchTokens, EstimatesTokensByScalarValues) {
    // The values fit one token per Chinese character or full-width mark, plus a quarter token per
    // other unit, rounded up. "缓存 ab" is 2 plus 3/4 rounded up to 1, giving 3; five line feeds are
    // 5/4, giving 2.
    const std::pair<std::string, uint64_t> cases[] = {
        {"", 0},     {"abc", 1},   {"abcd", 1},    {"abcde", 2},      {"缓存", 2},     {"→", 1},
        {"。、", 2}, {"ab→cd", 2}, {"缓存 ab", 3}, {"\n\n\n\n\n", 2}, {"\xff\xfe", 1},  // invalid bytes count as other units
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(estimate_tokens(text), want) << text;
}

TEST(BenchTokens, PrintsTheReportOfEachQueryAndTheTotals) {
    TempCwd cwd;
    two_decisions();
    write_file("q.txt", "redis\n");
    auto r = run_cli({"bench-tokens", "--db", "m.db", "--queries", "q.txt"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The redis edge is found by both searches and fused once; the layered
    // text holds the two directory lines, the edge at l1 and at l2.
    EXPECT_EQ(r.out, head(1, 10) +
                         "| redis | raw | 1 | 23 |\n"
                         "|   | rrf | 1 | 23 |\n"
                         "|   | layered | 4 | 73 |\n"
                         "\n## Totals (1 queries)\n"
                         "| strategy | total tokens | avg tokens/query |\n"
                         "|---|---|---|\n"
                         "| raw top-10 (l2)      | 23 | 23 |\n"
                         "| rrf top-10 (l2)      | 23 | 23 |\n"
                         "| layered (l0+l1+l2)      | 73 | 73 |\n");
}

TEST(BenchTokens, EdgeCasesOfStoresQueriesAndTopk) {
    TempCwd cwd;
    {
        // Opening creates a store without decisions, and the inner scope closes it before the
        // command runs.
        auto empty = store::CausalStore::open("empty.db");
        ASSERT_TRUE(empty.ok());
    }
    write_file("q.txt", "redis\n");
    auto r = run_cli({"bench-tokens", "--db", "empty.db", "--queries", "q.txt"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("| redis | raw | 0 | 0 |\n|   | rrf | 0 | 0 |\n|   | layered | 0 | 0 |\n"), std::string::npos);
    EXPECT_NE(r.out.find("| raw top-10 (l2)      | 0 | 0 |\n| rrf top-10 (l2)      | 0 | 0 |\n"
                         "| layered (l0+l1+l2)      | 0 | 0 |\n"),
              std::string::npos)
        << r.out;

    two_decisions();
    // topk 0: only the directory (two lines, 107 characters) is left.
    r = run_cli({"bench-tokens", "--db", "m.db", "--queries", "q.txt", "--topk", "+0"});
    ASSERT_EQ(r.code, 0) << r.err;
    // 107 characters at four to a token are 26.75, rounded up to 27. The plus sign in "+0" is
    // accepted as part of the number.
    EXPECT_NE(r.out.find("| redis | raw | 0 | 0 |\n|   | rrf | 0 | 0 |\n|   | layered | 2 | 27 |\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("| raw top-0 (l2)      | 0 | 0 |\n"), std::string::npos);

    // CRLF and LF files give one report: blank lines skipped, "#" a query,
    // a last line without a line feed kept, a "|" printed as it is.
    write_file("lf.txt", "redis\n\n   \n#rust\na|b");
    write_file("crlf.txt", "redis\r\n\r\n   \r\n#rust\r\na|b");
    auto lf = run_cli({"bench-tokens", "--queries", "lf.txt", "--db", "m.db"});
    auto crlf = run_cli({"bench-tokens", "--queries", "crlf.txt", "--db", "m.db"});
    ASSERT_EQ(lf.code, 0) << lf.err;
    EXPECT_EQ(lf.out, crlf.out);
    // rfind at position 0 can match only at the start, so this is a prefix test. Of the five lines
    // three count as queries, and topk keeps its default of 10.
    EXPECT_EQ(lf.out.rfind(head(3, 10), 0), 0u) << lf.out;
    EXPECT_NE(lf.out.find("| #rust | raw | 1 |"), std::string::npos) << lf.out;
    EXPECT_NE(lf.out.find("| a|b | raw | 0 | 0 |"), std::string::npos) << lf.out;
    // Blanks and the \r at the ends of a line are trimmed, so " b \r" becomes "b", but a \r inside
    // a line does not split it.
    EXPECT_EQ(query_lines("a\r\n\r\n \t\n b \r\nc\rd\n"), (std::vector<std::string>{"a", "b", "c\rd"}));
}

// The 2.5 row tells the rules apart: half to even gives 2, where half up would give 3.
TEST(BenchTokens, AveragesRoundHalfToEven) {
    // Two queries: totals 15, 11 and 5 average 7.5, 5.5 and 2.5.
    EXPECT_EQ(totals_table(2, 4, 15, 11, 5),
              "\n## Totals (2 queries)\n| strategy | total tokens | avg tokens/query |\n|---|---|---|\n"
              "| raw top-4 (l2)      | 15 | 8 |\n"
              "| rrf top-4 (l2)      | 11 | 6 |\n"
              "| layered (l0+l1+l2)      | 5 | 2 |\n");
}

TEST(BenchTokens, RefusesBadArgumentsBeforePrinting) {
    TempCwd cwd;
    write_file("q.txt", "redis\n");
    write_file("blank.txt", "\n  \r\n\n");
    const std::string usage = "Usage: quorvel bench-tokens --db <PATH> --queries <file> [--topk N]";
    // Words after the command name, paired with the line expected on standard error.
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, usage},
        {{"--db", "m.db"}, usage},
        {{"--queries"}, usage},
        {{"--queries", "q.txt", "--topk"}, "--topk needs a value"},
        {{"--queries", "q.txt", "--topk", "x"}, "invalid digit found in string"},
        {{"--queries", "q.txt", "--topk", "-1"}, "invalid digit found in string"},
        {{"--queries", "q.txt", "--topk", ""}, "cannot parse integer from empty string"},
        {{"--queries", "q.txt", "--topk", "18446744073709551616"}, "number too large to fit in target type"},
        {{"--queries", "q.txt", "--verbose", "1"}, "unknown flag: --verbose"},
        {{"--queries", "blank.txt"}, "no queries in blank.txt"},
        {{"--queries", "missing.txt"}, "No such file or directory (os error 2)"},
        {{"--queries", "q.txt", "--db", "no/such/dir/m.db"}, ""},
    };
    for (const auto& [words, want] : cases) {
        std::vector<std::string> args = {"bench-tokens"};
        args.insert(args.end(), words.begin(), words.end());
        auto r = run_cli(args);
        EXPECT_EQ(r.code, 1) << want;
        EXPECT_EQ(r.out, "") << want;
        // An empty text marks the store that cannot be opened: its message is not compared, only
        // the exit code and the empty output.
        if (!want.empty()) {
            EXPECT_EQ(r.err, want + "\n");
        }
    }
}

}  // namespace
}  // namespace qv::cli::bench
