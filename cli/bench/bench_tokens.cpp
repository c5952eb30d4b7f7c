#include "cli/bench/bench_tokens.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "cli/bench/report_file.h"
#include "cli/bench/token_estimate.h"
#include "cli/commands/db_path.h"
#include "cli/commands/shared.h"
#include "corelib/memory/ops/search_causal.h"
#include "corelib/memory/unified_recall.h"
#include "corelib/store/edge_search.h"
#include "corelib/store/edges.h"
#include "corelib/util/numbers.h"
#include "corelib/util/text.h"

namespace qv::cli::bench {
namespace {

constexpr std::string_view kHeader = "# bench-tokens (token efficiency, P6)\n\n";
constexpr std::string_view kSetup = "db: {}   queries: {}   topk: {}\n\n";
constexpr std::string_view kTableHead = "| query | strategy | entries | est. tokens |\n|---|---|---|---|\n";
constexpr std::string_view kRawRow = "| {} | raw | {} | {} |\n";
constexpr std::string_view kRrfRow = "|   | rrf | {} | {} |\n";
constexpr std::string_view kLayeredRow = "|   | layered | {} | {} |\n";
constexpr std::string_view kTotalsHead =
    "\n## Totals ({} queries)\n| strategy | total tokens | avg tokens/query |\n|---|---|---|\n";
constexpr std::string_view kRawTotal = "| raw top-{} (l2)      | {} | {} |\n";
constexpr std::string_view kRrfTotal = "| rrf top-{} (l2)      | {} | {} |\n";
constexpr std::string_view kLayeredTotal = "| layered (l0+l1+l2)      | {} | {} |\n";
constexpr std::string_view kDirectoryLine = "{}. [{}] {} →({})→ {}\n";
constexpr int64_t kDirectoryRows = 3;
constexpr size_t kOverviewEdges = 5;
constexpr size_t kDetailEdges = 3;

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

// The first `count` edges at the detail level, numbered from 1, concatenated.
std::string render_at(const std::vector<store::CausalEdge>& edges, size_t count, std::string_view level = "l2") {
    std::string out;
    for (size_t i = 0; i < count && i < edges.size(); ++i) {
        out += memory::ops::render_causal_hit(edges[i], i + 1, level).first;
    }
    return out;
}

// The keyword hits and the substring hits fused by rank, at most `topk`
// edges; an edge both searches found appears once.
std::vector<store::CausalEdge> fuse(std::vector<store::CausalEdge> keyword, std::vector<store::CausalEdge> substring,
                                    uint64_t topk) {
    std::vector<std::string> keyword_ids, substring_ids;
    for (const auto& e : keyword) keyword_ids.push_back(std::to_string(e.id));
    for (const auto& e : substring) substring_ids.push_back(std::to_string(e.id));
    std::unordered_map<int64_t, store::CausalEdge> by_id;
    for (auto& e : keyword) by_id.insert_or_assign(e.id, std::move(e));
    for (auto& e : substring) by_id.insert_or_assign(e.id, std::move(e));

    std::vector<store::CausalEdge> fused;
    for (const auto& [id_text, score] : memory::ops::rrf_fuse({keyword_ids, substring_ids})) {
        if (fused.size() >= topk) break;
        int64_t id = 0;
        const auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
        if (ec != std::errc() || end != id_text.data() + id_text.size()) continue;
        auto it = by_id.find(id);
        if (it != by_id.end()) fused.push_back(it->second);
    }
    return fused;
}

std::string directory_block(const store::CausalStore& store, uint64_t& lines) {
    std::string out;
    auto rows = store::recent_decisions(store, kDirectoryRows);
    if (!rows) return out;
    for (const auto& row : *rows) {
        ++lines;
        out += fmt::format(kDirectoryLine, lines, row.task_tag.value_or("untagged"), row.decision, row.relation,
                           row.outcome);
    }
    return out;
}

std::string average(uint64_t total, size_t queries) {
    return num::fixed(static_cast<double>(total) / static_cast<double>(queries), 0);
}

}  // namespace

std::vector<std::string> query_lines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string query = text::trim(line);
        if (!query.empty()) out.push_back(std::move(query));
    }
    return out;
}

std::string totals_table(size_t queries, uint64_t topk, uint64_t raw, uint64_t rrf, uint64_t layered) {
    return fmt::format(kTotalsHead, queries) + fmt::format(kRawTotal, topk, raw, average(raw, queries)) +
           fmt::format(kRrfTotal, topk, rrf, average(rrf, queries)) +
           fmt::format(kLayeredTotal, layered, average(layered, queries));
}

CommandResult cmd_bench_tokens(const Words& words, const Io& io) {
    QV_TRY(opts, parse_options(words));
    if (!opts.queries) return Error(std::string(kBenchTokensUsage));
    QV_TRY(text, read_text_file(*opts.queries));
    const auto queries = query_lines(text);
    if (queries.empty()) return Error(fmt::format("no queries in {}", *opts.queries));
    const auto db = db_path_or_default(opts.db);
    QV_TRY(store, open_store(db));

    io.out << kHeader << fmt::format(kSetup, db.string(), queries.size(), opts.topk) << kTableHead;
    uint64_t raw_total = 0, rrf_total = 0, layered_total = 0;
    for (const auto& query : queries) {
        auto keyword = memory::search_causal_bm25_tracked(store, std::nullopt, query, opts.topk);
        auto keyword_hits = keyword ? std::move(keyword).value() : std::vector<store::CausalEdge>{};
        const size_t raw_entries = static_cast<size_t>(std::min<uint64_t>(opts.topk, keyword_hits.size()));
        const uint64_t raw_tokens = estimate_tokens(render_at(keyword_hits, raw_entries));
        raw_total += raw_tokens;

        auto substring = store::search_causal_like(store, std::nullopt, query);
        auto fused = fuse(std::move(keyword_hits),
                          substring ? std::move(substring).value() : std::vector<store::CausalEdge>{}, opts.topk);
        const uint64_t rrf_tokens = estimate_tokens(render_at(fused, fused.size()));
        rrf_total += rrf_tokens;

        uint64_t directory_lines = 0;
        std::string layered = directory_block(store, directory_lines);
        layered += render_at(fused, kOverviewEdges, "l1");
        layered += render_at(fused, kDetailEdges);
        const uint64_t layered_tokens = estimate_tokens(layered);
        layered_total += layered_tokens;
        const uint64_t layered_entries =
            directory_lines + std::min(fused.size(), kOverviewEdges) + std::min(fused.size(), kDetailEdges);

        io.out << fmt::format(kRawRow, query, raw_entries, raw_tokens) << fmt::format(kRrfRow, fused.size(), rrf_tokens)
               << fmt::format(kLayeredRow, layered_entries, layered_tokens);
    }
    io.out << totals_table(queries.size(), opts.topk, raw_total, rrf_total, layered_total);
    return Status::Ok();
}

}  // namespace qv::cli::bench
