// The causal chain linker of `link`: bridges an edge's outcome to a later
// edge's decision when the decision follows within minutes and shares enough
// words with the outcome, turning separate edges into multi-hop chains. Owns
// its rows and writes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/maintenance/common.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

// Namespace commands: the name the link command gives these functions, kept
// where every front end reaches them.
namespace qv::cli::commands {

// One live edge joined with its two chunk texts, as the linker scans it.
struct LinkEdgeRow {
    int64_t rowid = 0;
    std::string from_id;
    std::string to_id;
    std::string from_text;
    std::string to_text;
    std::optional<std::string> task_tag;
    double confidence = 0.0;
    int64_t event_time = 0;
};

// Every live edge whose two chunks exist, oldest event first (ties by row
// id). Error: "Query failed: {}" for a row that does not read.
Result<std::vector<LinkEdgeRow>> link_edge_rows(const store::CausalStore& store);

// A bridge the linker would write: an outcome chunk to a decision chunk.
struct BridgeEdge {
    std::string_view from_id;
    std::string_view to_id;
    double confidence = 0.0;
};

// For each bridge in order: when no edge from `from_id` to `to_id` exists
// (live or retired, bridges written earlier in the list included), inserts a
// 'caused' edge discovered by "rule" with event and discovery time `now` and
// `task_tag`, every other column at its default. Writes kMaintenanceWriteBatch
// bridges per transaction. A failed insert is handed to `insert_failed` and
// skipped. Returns the number inserted. Error: the existing-edge check's;
// the bridges written before it stay.
Result<uint64_t> insert_missing_bridges(const store::CausalStore& store, std::span<const BridgeEdge> bridges,
                                        int64_t now, std::string_view task_tag,
                                        const std::function<void(const Error&)>& insert_failed);

struct LinkStats {
    uint64_t edges_scanned = 0;
    // Pairs (not self-loops) whose time gap is short enough to bridge.
    uint64_t temporal_links = 0;
    // Pairs that passed every rule, counted before the existing-link check.
    uint64_t text_overlap_links = 0;
    // Pairs whose earlier outcome chunk is the later decision chunk.
    uint64_t self_loops_skipped = 0;
    uint64_t bridges_created = 0;
};

// The distinct lowercased words of `text` of at least 4 UTF-8 bytes, sorted;
// a word is a run of Unicode letters and digits, '-', '.' and '_'.
std::vector<std::string> link_words(std::string_view text);

// The bridge confidence for an earlier outcome and a later decision `delta`
// seconds apart, or 0 when the pair does not bridge.
double bridge_confidence(int64_t delta, bool failure_outcome, size_t overlap);

// Scans every ordered pair of `rows` (oldest event first, as
// link_edge_rows gives them), then writes the bridges that do not
// exist yet, with event time `now`. Only pairs under five minutes apart can
// bridge, so only those are compared; self-loops are counted over all pairs.
// Error: the existing-link check's; a failed insert is only logged.
Result<LinkStats> link_edges(const store::CausalStore& store, const std::vector<LinkEdgeRow>& rows, int64_t now);

}  // namespace qv::cli::commands
