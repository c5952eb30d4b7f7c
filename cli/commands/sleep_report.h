// The report of one consolidation cycle as the `sleep` command prints it,
// stage by stage.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>

#include "corelib/consolidate/cycle.h"
#include "corelib/consolidate/report.h"
#include "corelib/store/store.h"

namespace qv::cli::commands {

// Writes the report to `out`: title, database line (and the consolidated
// copy's path when the cycle ran on one), then one section per stage, the
// dry-run line, and last the drift tail of print_drift_tail. With
// `bias_audited` (the cycle ran its bias audit, whose findings the drift
// report's bias section would read again) the tail takes the report's
// findings. With `cycled_store` (the store the cycle ran on, still open)
// the tail reads it instead of opening that store's path again; with
// `cycled_rows` (the live edges the cycle kept, of that store) it takes them
// instead of reading them while they are current. Never fails.
void print_sleep_report(const consolidate::ConsolidationReport& report, const std::filesystem::path& db,
                        const std::optional<std::filesystem::path>& consolidated, std::ostream& out,
                        bool bias_audited = false, const store::CausalStore* cycled_store = nullptr,
                        store::LiveEdgeSnapshot* cycled_rows = nullptr);

// The closing part of the report: the drift sections of a fresh drift
// report of the store the cycle ran on (`store_path`); nothing when that
// store cannot be opened.
void print_drift_tail(const std::filesystem::path& store_path, std::ostream& out);

}  // namespace qv::cli::commands
