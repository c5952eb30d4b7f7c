#include "cli/commands/drift_tail.h"

#include <fmt/format.h>

#include "cli/commands/db_path.h"
#include "corelib/drift/compute.h"
#include "corelib/drift/render.h"

namespace qv::cli::commands {

namespace {

constexpr std::string_view kTail = "\n⑥ Drift tail (§3.3, read-only; full report: `quorvel drift`):\n{}\n";

// The rendered report from "\n② Trend drift" on, its line break dropped.
std::string_view from_trends(std::string_view text) {
    const std::string needle = "\n" + std::string(drift::kTrendHeading);
    const size_t at = text.find(needle);
    if (at == std::string_view::npos) return text;
    return text.substr(at + 1);
}

}  // namespace

std::string drift_tail_text(const store::CausalStore& store) {
    return fmt::format(kTail, from_trends(drift::render_report(drift::compute_report(store, drift::DriftOptions{}))));
}

std::string drift_tail_text(const store::CausalStore& store, drift::BiasFindings findings) {
    const std::string text =
        drift::render_report(drift::compute_report(store, drift::DriftOptions{}, std::move(findings)));
    return fmt::format(kTail, from_trends(text));
}

std::string drift_tail_text(store::LiveEdgeSnapshot& live, std::optional<drift::BiasFindings> findings) {
    const std::string text =
        drift::render_report(drift::compute_report(live, drift::DriftOptions{}, std::move(findings)));
    return fmt::format(kTail, from_trends(text));
}

std::string drift_tail_text(const std::filesystem::path& store_path) {
    auto store = open_store(store_path);
    if (!store.ok()) return {};
    return drift_tail_text(*store);
}

std::string drift_tail_text(const std::filesystem::path& store_path, drift::BiasFindings findings) {
    auto store = open_store(store_path);
    if (!store.ok()) return {};
    return drift_tail_text(*store, std::move(findings));
}

}  // namespace qv::cli::commands
