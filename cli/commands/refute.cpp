#include "cli/commands/refute.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <vector>

#include "cli/commands/db_path.h"
#include "cli/commands/maintenance_options.h"
#include "cli/commands/shared.h"
#include "corelib/hippocampus/load.h"
#include "corelib/maintenance/common.h"

namespace qv::cli::commands {

namespace {

using retrieval::RefutationVerdict;

constexpr std::string_view kStoreFlag = "--store";
constexpr std::string_view kUsage = "Usage: quorvel refute [--store] [--db <PATH>]";
constexpr std::string_view kRefuteWork = "refute";
constexpr std::array<char, 5> kGrades = {'A', 'B', 'C', 'D', 'F'};
constexpr std::array<char, 4> kSampledGrades = {'A', 'B', 'D', 'F'};
constexpr size_t kSamplesPerGrade = 3;
constexpr size_t kBarWidth = 40;
constexpr size_t kNodeIdBytes = 40;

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

struct Args {
    bool store = false;
    std::filesystem::path db;
};

Result<Args> parse_args(const Words& words) {
    Args args;
    std::optional<std::string> db;
    for (size_t k = 0; k < words.size(); ++k) {
        QV_TRY(is_db, read_db_option(words, k, db, kUsage));
        if (!is_db && words[k] == kStoreFlag) args.store = true;
    }
    args.db = db_path_or_default(db);
    return args;
}

}  // namespace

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

CommandResult cmd_refute(const Words& words, const Io& io) {
    QV_TRY(args, parse_args(words));
    QV_TRY(store, open_or_create_store(args.db, kRefuteWork));
    auto count = count_edges(store);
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
