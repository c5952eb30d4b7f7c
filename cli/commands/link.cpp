#include "cli/commands/link.h"

#include <fmt/format.h>

#include <algorithm>

#include "cli/commands/db_path.h"
#include "cli/commands/maintenance_options.h"
#include "cli/commands/shared.h"
#include "corelib/maintenance/link.h"
#include "corelib/memory/ops/trace_cause.h"
#include "corelib/util/clock.h"

namespace qv::cli::commands {

namespace {

constexpr std::string_view kUsage = "Usage: quorvel link [--db <PATH>]";
constexpr std::string_view kLinkWork = "link";
constexpr std::string_view kChainPattern = "error";
constexpr uint64_t kChainDepth = 5;
constexpr double kChainMinConfidence = 0.15;
constexpr size_t kSampleChains = 3;
constexpr size_t kSampleHops = 3;
constexpr size_t kHopTextBytes = 50;

constexpr std::string_view kNoEdges = "No edges. Run `extract` or `reasoning` first.";
constexpr std::string_view kHeader = "=== Causal Chain Linker ===\nDB: {} ({} edges before linking)\n\n";
constexpr std::string_view kReport =
    "=== Linking complete ===\n"
    "  Edges scanned:          {}\n"
    "  Temporal links found:   {}\n"
    "  Text-overlap links:     {}\n"
    "  Self-loops skipped:     {}\n"
    "  Bridge edges created:   {}\n";
constexpr std::string_view kTotalAfter = "\nTotal edges after linking: {}\n";
constexpr std::string_view kChainBanner = "\n=== Multi-hop chain check ===\n";
constexpr std::string_view kChainsFound = "Found {} chains! Sample:\n";
constexpr std::string_view kChainLine = "  Chain {}: {} hops\n";
constexpr std::string_view kHopLine = "    hop {}: {}\n";
constexpr std::string_view kNoChains =
    "No multi-hop chains found yet.\n(This is expected if the session didn't have failure→fix→test sequences.)\n";
}  // namespace

CommandResult cmd_link(const Words& words, const Io& io) {
    QV_TRY(db, parse_db_only(words, kUsage));
    QV_TRY(store, open_or_create_store(db, kLinkWork));
    QV_TRY(before, count_edges(store));
    io.out << fmt::format(kHeader, db.string(), before);
    if (before == 0) return Error(std::string(kNoEdges));

    QV_TRY(rows, link_edge_rows(store));
    QV_TRY(stats, link_edges(store, rows, clock::now_secs()));
    io.out << fmt::format(kReport, stats.edges_scanned, stats.temporal_links, stats.text_overlap_links,
                          stats.self_loops_skipped, stats.bridges_created);
    QV_TRY(after, count_edges(store));
    io.out << fmt::format(kTotalAfter, after);

    io.out << kChainBanner;
    QV_TRY(chains, memory::ops::query_cause_chains(store, kChainPattern, kChainDepth, kChainMinConfidence));
    if (chains.empty()) {
        io.out << kNoChains;
        return Status::Ok();
    }
    io.out << fmt::format(kChainsFound, chains.size());
    for (size_t c = 0; c < std::min(chains.size(), kSampleChains); ++c) {
        io.out << fmt::format(kChainLine, c + 1, chains[c].size());
        for (size_t h = 0; h < std::min(chains[c].size(), kSampleHops); ++h) {
            io.out << fmt::format(kHopLine, chains[c][h].hop, byte_prefix(chains[c][h].from_text, kHopTextBytes));
        }
    }
    return Status::Ok();
}

}  // namespace qv::cli::commands
