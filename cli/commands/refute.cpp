#include "cli/commands/refute.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <deque>
#include <map>
#include <thread>
#include <tuple>
#include <vector>

#include "cli/commands/db_path.h"
#include "cli/commands/maintenance_options.h"
#include "cli/commands/shared.h"
#include "corelib/hippocampus/load.h"
#include "corelib/store/edges.h"
#include "corelib/store/maintenance.h"
#include "corelib/util/json.h"

namespace qv::cli::commands {

namespace {

using retrieval::RefutationVerdict;

constexpr std::string_view kStoreFlag = "--store";
constexpr std::string_view kDbFlag = "--db";
constexpr std::string_view kUsage = "Usage: quorvel refute [--store] [--db <PATH>]";
constexpr std::array<char, 5> kGrades = {'A', 'B', 'C', 'D', 'F'};
constexpr std::array<char, 4> kSampledGrades = {'A', 'B', 'D', 'F'};
constexpr size_t kSamplesPerGrade = 3;
constexpr size_t kBarWidth = 40;
constexpr size_t kNodeIdBytes = 40;
constexpr size_t kMaxGradingThreads = 4;
constexpr size_t kEdgesPerTake = 64;

constexpr std::string_view kLoading = "Loading graph from {} ({} edges)...\n";
constexpr std::string_view kGraphLine = "Graph: {} nodes, {} edges ({} valid)\n";
constexpr std::string_view kReportHead =
    "\n=== Refutation Report ===\n  Total edges graded: {}\n\n  Grade distribution:\n";
constexpr std::string_view kGradeLine = "    {}: {:4} ({:5.1f}%) {}\n";
constexpr std::string_view kSamplesHead = "\n  Sample edges by grade:\n";
constexpr std::string_view kSampleGrade = "\n    Grade {}:\n";
constexpr std::string_view kSampleLine = "      [{}] {} → {}\n";
constexpr std::string_view kStoring = "\n  Storing grades in DB...\n";
constexpr std::string_view kStored = "  Stored grades for {} edges\n";
constexpr std::string_view kBar = "█";

std::string_view verdict_symbol(RefutationVerdict v) {
    switch (v) {
        case RefutationVerdict::Pass: return "✓";
        case RefutationVerdict::Fail: return "✗";
        case RefutationVerdict::Inconclusive: break;
    }
    return "?";
}

std::string_view verdict_word(RefutationVerdict v) {
    switch (v) {
        case RefutationVerdict::Pass: return "robust";
        case RefutationVerdict::Fail: return "refuted";
        case RefutationVerdict::Inconclusive: break;
    }
    return "inconclusive";
}

// The node whose forward row holds edge `edge`.
uint32_t source_node(const hippocampus::HippocampusGraph& graph, uint32_t edge) {
    auto it = std::upper_bound(graph.row_ptr.begin(), graph.row_ptr.end(), edge);
    return static_cast<uint32_t>(std::distance(graph.row_ptr.begin(), it) - 1);
}

struct Args {
    bool store = false;
    std::filesystem::path db;
};

Result<Args> parse_args(const Words& words) {
    Args args;
    std::optional<std::filesystem::path> db;
    for (size_t k = 0; k < words.size(); ++k) {
        if (words[k] == kStoreFlag) {
            args.store = true;
        } else if (words[k] == kDbFlag) {
            QV_TRY(path, take_db_value(words, k, kUsage));
            db = std::move(path);
        }
    }
    args.db = db ? std::move(*db) : default_db_path();
    return args;
}

// Writes each graded causal edge's grade into its live row: the row with the
// same two chunk ids and a relation of the same graph kind (parallel edges
// take the rows in event order, as the graph holds them). Edges of other
// kinds have no row and are skipped. Returns the rows updated.
Result<uint64_t> store_grades(const store::CausalStore& store, const hippocampus::HippocampusGraph& graph,
                              const std::vector<GradedEdge>& graded) {
    QV_CHECK(store::ensure_refutation_columns(store));
    QV_TRY(live, store::live_edge_ends_by_time(store));
    using Key = std::tuple<std::string_view, std::string_view, hippocampus::EdgeKind>;
    std::map<Key, std::deque<int64_t>> rows;
    for (const auto& e : live) {
        rows[{e.from_id, e.to_id, hippocampus::edge_kind_from_relation(e.relation)}].push_back(e.id);
    }
    std::vector<store::RefutationRow> writes;
    for (const auto& g : graded) {
        auto it =
            rows.find({graph.ids[source_node(graph, g.edge)], graph.ids[graph.targets[g.edge]], graph.kinds[g.edge]});
        if (it == rows.end() || it->second.empty()) continue;
        writes.push_back({it->second.front(), std::string(1, g.result.grade), refutation_detail_json(g.result)});
        it->second.pop_front();
    }
    return store::store_refutations(store, writes);
}

}  // namespace

std::vector<GradedEdge> grade_active_edges(const hippocampus::HippocampusGraph& graph) {
    std::vector<GradedEdge> graded;
    for (uint32_t e = 0; e < graph.edge_count(); ++e) {
        if (graph.active[e] != 0) graded.push_back({e, {}});
    }
    // The checks only read the graph. Workers take small runs of edges in
    // turn (the cost of an edge varies with the degrees around it) and fill
    // their own entries, so the order stays the edge order.
    const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxGradingThreads);
    std::atomic<size_t> next{0};
    auto grade = [&] {
        for (;;) {
            const size_t from = next.fetch_add(kEdgesPerTake);
            if (from >= graded.size()) return;
            for (size_t k = from; k < std::min(graded.size(), from + kEdgesPerTake); ++k) {
                graded[k].result = retrieval::refute_edge(graph, graded[k].edge);
            }
        }
    };
    std::vector<std::thread> threads;
    for (size_t w = 1; w < workers && w * kEdgesPerTake < graded.size(); ++w) threads.emplace_back(grade);
    grade();
    for (auto& t : threads) t.join();
    return graded;
}

void print_refutation_report(const hippocampus::HippocampusGraph& graph, const std::vector<GradedEdge>& graded,
                             std::ostream& out) {
    std::map<char, size_t> tally;
    for (const auto& g : graded) ++tally[g.result.grade];
    const size_t total = graded.size();
    out << fmt::format(kReportHead, total);
    for (char grade : kGrades) {
        const size_t count = tally[grade];
        const double pct = total == 0 ? 0.0 : static_cast<double>(count) * 100.0 / static_cast<double>(total);
        std::string bar;
        for (size_t k = 0; k < count * kBarWidth / std::max<size_t>(total, 1); ++k) bar += kBar;
        out << fmt::format(kGradeLine, grade, count, pct, bar);
    }
    out << kSamplesHead;
    for (char grade : kSampledGrades) {
        size_t shown = 0;
        for (const auto& g : graded) {
            if (g.result.grade != grade) continue;
            if (shown++ == 0) out << fmt::format(kSampleGrade, grade);
            std::string symbols;
            for (const auto& check : g.result.checks) symbols += verdict_symbol(check.verdict);
            out << fmt::format(kSampleLine, symbols, byte_prefix(graph.ids[source_node(graph, g.edge)], kNodeIdBytes),
                               byte_prefix(graph.ids[graph.targets[g.edge]], kNodeIdBytes));
            if (shown == kSamplesPerGrade) break;
        }
    }
}

std::string refutation_detail_json(const retrieval::EdgeRefutation& result) {
    json::Json checks = json::Json::array();
    for (const auto& check : result.checks) {
        json::Json score = std::isfinite(check.score) ? json::Json(static_cast<double>(check.score)) : json::Json();
        checks.push_back(json::Json{{"detail", check.detail},
                                    {"name", check.name},
                                    {"result", verdict_word(check.verdict)},
                                    {"score", std::move(score)}});
    }
    return json::dump(checks);
}

CommandResult cmd_refute(const Words& words, const Io& io) {
    QV_TRY(args, parse_args(words));
    QV_TRY(store, open_store(args.db));
    auto count = store::count_edges(store);
    io.err << fmt::format(kLoading, args.db.string(), count.ok() ? *count : 0);
    QV_TRY(graph, hippocampus::load_graph_from_store(store));
    const auto valid =
        static_cast<size_t>(std::count_if(graph.active.begin(), graph.active.end(), [](uint8_t a) { return a != 0; }));
    io.err << fmt::format(kGraphLine, graph.node_count, graph.edge_count(), valid);

    const std::vector<GradedEdge> graded = grade_active_edges(graph);
    print_refutation_report(graph, graded, io.out);
    if (!args.store) return Status::Ok();

    io.err << kStoring;
    QV_TRY(updated, store_grades(store, graph, graded));
    io.err << fmt::format(kStored, updated);
    return Status::Ok();
}

}  // namespace qv::cli::commands
