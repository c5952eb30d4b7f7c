// The drift tail that closes the sleep report.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "corelib/drift/compute.h"
#include "corelib/store/store.h"

namespace qv::cli::commands {

// Opens the store at `store_path`, computes a drift report with the default
// options and returns "\n⑥ Drift tail (...):\n{text}\n", where text is the
// rendered report from its trend heading on (the whole report when the
// heading is missing). Empty when the store cannot be opened. Never fails.
std::string drift_tail_text(const std::filesystem::path& store_path);
// The same with the bias findings the caller has just read from that store.
std::string drift_tail_text(const std::filesystem::path& store_path, drift::BiasFindings findings);
// The same tail of a store already open (the one the cycle ran on), which
// spares a second open and its checks.
std::string drift_tail_text(const store::CausalStore& store);
std::string drift_tail_text(const store::CausalStore& store, drift::BiasFindings findings);
// The same tail of the store of `live`, the copy of its live edges the cycle
// kept, which stands in for the rows the tail would read while it is every
// live edge of the store as it now is.
std::string drift_tail_text(store::LiveEdgeSnapshot& live, std::optional<drift::BiasFindings> findings);

}  // namespace qv::cli::commands
