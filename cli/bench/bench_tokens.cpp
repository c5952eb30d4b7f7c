/*
 * Compares the estimated token cost of three ways to present the results of the same query. The
 * command reads the options, splits the queries file into queries and opens the store, then has
 * strategy_texts render each query in all three forms. Each text's estimate is printed as a table
 * row at once and added to a running total, and the totals block closes the report. The checks on
 * the queries come before the store is opened, so a missing or blank file ends the command without
 * touching the database.
 */
#include "cli/bench/bench_tokens.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "cli/bench/report_file.h"
#include "cli/bench/token_estimate.h"
#include "cli/commands/db_path.h"
#include "cli/commands/shared.h"
#include "corelib/bench/token_strategies.h"
#include "corelib/util/numbers.h"
#include "corelib/util/text.h"

namespace qv::cli::bench {
namespace {

constexpr std::string_view kHeader = "# bench-tokens (token efficiency, P6)\n\n";
constexpr std::string_view kSetup = "db: {}   queries: {}   topk: {}\n\n";
constexpr std::string_view kTableHead = "| query | strategy | entries | est. tokens |\n|---|---|---|---|\n";
constexpr std::string_view kRawRow = "| {} | raw | {} | {} |\n";
// The query cell stays blank here and in the layered row: the raw row above them names the query
// for all three.
constexpr std::string_view kRrfRow = "|   | rrf | {} | {} |\n";
constexpr std::string_view kLayeredRow = "|   | layered | {} | {} |\n";
constexpr std::string_view kTotalsHead =
    "\n## Totals ({} queries)\n| strategy | total tokens | avg tokens/query |\n|---|---|---|\n";
constexpr std::string_view kRawTotal = "| raw top-{} (l2)      | {} | {} |\n";
constexpr std::string_view kRrfTotal = "| rrf top-{} (l2)      | {} | {} |\n";
constexpr std::string_view kLayeredTotal = "| layered (l0+l1+l2)      | {} | {} |\n";

// `queries` stays empty until its flag is seen, which lets the command tell a missing path from a
// given one. A repeated "--queries" or "--topk" overwrites the earlier value.
struct Options {
    std::optional<std::string> db;
    std::optional<std::string> queries;
    uint64_t topk = 10;
};

Result<Options> parse_options(const Words& words) {
    Options o;
    for (size_t i = 0; i < words.size(); i += 2) {
        size_t at = i;  // every flag here takes the next word: the loop steps over it
        QV_TRY(is_db, commands::read_db_option(words, at, o.db, {}, commands::MissingDbPath::Ignore));
        if (is_db) continue;
        const std::string& flag = words[i];
        const bool has_value = i + 1 < words.size();
        if (flag == "--queries") {
            // As the last word, "--queries" is no error here and changes nothing; if no path was
            // given before, the command answers with the usage text. "--topk" without a value
            // fails at once instead.
            if (has_value) o.queries = words[i + 1];
        } else if (flag == "--topk") {
            if (!has_value) return Error("--topk needs a value");
            QV_TRY(topk, num::parse_u64(words[i + 1]));
            o.topk = topk;
        } else {
            return Error(fmt::format("unknown flag: {}", flag));
        }
    }
    return o;
}

// The division is done in double, and halves go to the even neighbour: 1001 tokens over 2 queries
// is 500.5 and prints "500", 1003 is 501.5 and prints "502". `queries` must not be zero.
std::string average(uint64_t total, size_t queries) {
    return num::fixed(static_cast<double>(total) / static_cast<double>(queries), 0);
}

}  // namespace

std::vector<std::string> query_lines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        // Without a line feed nl is npos, and substr then takes all that is left; the next line
        // empties `text`, which ends the loop.
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // A carriage return belongs to the line end only when a line feed follows it. "a\r\n\n b"
        // gives the lines "a", "" and " b", and so the queries "a" and "b".
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string query = text::trim(line);
        if (!query.empty()) out.push_back(std::move(query));
    }
    return out;
}

std::string totals_table(size_t queries, uint64_t topk, uint64_t raw, uint64_t rrf, uint64_t layered) {
    // Only the raw and rrf rows name topk in their label; the layered row is labelled by its
    // layers.
    return fmt::format(kTotalsHead, queries) + fmt::format(kRawTotal, topk, raw, average(raw, queries)) +
           fmt::format(kRrfTotal, topk, rrf, average(rrf, queries)) +
           fmt::format(kLayeredTotal, layered, average(layered, queries));
}

CommandResult cmd_bench_tokens(const Words& words, const Io& io) {
    QV_TRY(opts, parse_options(words));
    if (!opts.queries) return Error(std::string(kBenchTokensUsage));
    QV_TRY(text, read_text_file(*opts.queries));
    const auto queries = query_lines(text);
    // This also keeps the divisor of the averages above zero.
    if (queries.empty()) return Error(fmt::format("no queries in {}", *opts.queries));
    const auto db = db_path_or_default(opts.db);
    QV_TRY(store, open_store(db));

    io.out << kHeader << fmt::format(kSetup, db.string(), queries.size(), opts.topk) << kTableHead;
    uint64_t raw_total = 0, rrf_total = 0, layered_total = 0;
    for (const auto& query : queries) {
        // All three texts come from one call with the same query and topk, so the rows of a query
        // can be compared with each other.
        const StrategyTexts t = strategy_texts(store, query, opts.topk);
        const uint64_t raw_tokens = estimate_tokens(t.raw);
        const uint64_t rrf_tokens = estimate_tokens(t.rrf);
        const uint64_t layered_tokens = estimate_tokens(t.layered);
        raw_total += raw_tokens;
        rrf_total += rrf_tokens;
        layered_total += layered_tokens;
        io.out << fmt::format(kRawRow, query, t.raw_entries, raw_tokens)
               << fmt::format(kRrfRow, t.rrf_entries, rrf_tokens)
               << fmt::format(kLayeredRow, t.layered_entries, layered_tokens);
    }
    io.out << totals_table(queries.size(), opts.topk, raw_total, rrf_total, layered_total);
    return Status::Ok();
}

}  // namespace qv::cli::bench
