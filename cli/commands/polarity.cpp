#include "cli/commands/polarity.h"

#include <fmt/format.h>

#include <cstdint>

#include "cli/commands/db_path.h"
#include "cli/commands/llm_banner.h"
#include "cli/commands/maintenance_options.h"
#include "cli/commands/shared.h"
#include "corelib/llm/settings.h"
#include "corelib/maintenance/polarity.h"

namespace qv::cli::commands {

namespace {

constexpr std::string_view kUsage = "Usage: quorvel polarity [--db <PATH>] [--limit N]";
constexpr std::string_view kPolarityWork = "polarity";
constexpr uint64_t kDefaultLimit = 100;

constexpr std::string_view kNoModel = "No LLM configured — using the signal-word heuristic.\n";
constexpr std::string_view kNothing = "No valid edges missing outcome polarity. Nothing to do.\n";
constexpr std::string_view kJudging = "Judging polarity of {} edge(s)...\n\n";
constexpr std::string_view kJudgeFailed = "[{}/{}] edge {} LLM judge failed: {} (heuristic fallback)\n";
constexpr std::string_view kWriteFailed = "[{}/{}] edge {} DB write failed: {}\n";
constexpr std::string_view kWritten = "[{}/{}] edge {} → {}\n";
constexpr std::string_view kSummary =
    "\n=== Polarity backfill complete ===\n"
    "  processed:  {}\n"
    "  updated:    {}\n"
    "  llm failed: {}\n"
    "  failed:     {}\n";

}  // namespace

CommandResult cmd_polarity(const Words& words, const Io& io) {
    QV_TRY(opts, parse_db_limit_options(words, kUsage));
    const auto settings = llm::LlmSettings::load();
    io.out << (settings ? llm_banner(*settings) : std::string(kNoModel));
    QV_CHECK(ensure_parent_dir(opts.db));
    QV_TRY(store, open_store(opts.db, kPolarityWork));
    const auto limit = sql_limit(opts.limit.value_or(kDefaultLimit));
    QV_TRY(edges, edges_missing_polarity(store, limit));
    if (edges.empty()) {
        io.out << kNothing;
        return Status::Ok();
    }
    io.out << fmt::format(kJudging, edges.size());
    const size_t total = edges.size();
    uint64_t updated = 0, llm_failed = 0, failed = 0;
    for (size_t k = 0; k < total; ++k) {
        const auto& edge = edges[k];
        const size_t n = k + 1;
        auto [polarity, judge_error] = choose_polarity(settings ? &*settings : nullptr, edge);
        if (judge_error) {
            ++llm_failed;
            io.out << fmt::format(kJudgeFailed, n, total, edge.edge_id, judge_error->to_string());
        }
        Status written = set_outcome_polarity(store, edge.edge_id, polarity);
        // A replaced content ends the run: nothing read before it applies.
        if (!written.ok() && written.error().kind == ErrorKind::Replaced) return written;
        if (written.ok()) {
            ++updated;
            io.out << fmt::format(kWritten, n, total, edge.edge_id, polarity);
        } else {
            ++failed;
            io.out << fmt::format(kWriteFailed, n, total, edge.edge_id, written.error().to_string());
        }
    }
    io.out << fmt::format(kSummary, total, updated, llm_failed, failed);
    return Status::Ok();
}

}  // namespace qv::cli::commands
