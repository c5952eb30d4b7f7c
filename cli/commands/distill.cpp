#include "cli/commands/distill.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/commands/db_path.h"
#include "cli/commands/distill_sessions.h"
#include "cli/commands/llm_banner.h"
#include "corelib/distill/distill.h"
#include "corelib/distill/record.h"
#include "corelib/distill/session_file.h"
#include "corelib/llm/extractor.h"

namespace qv::cli::commands {

namespace {

constexpr std::string_view kModeFlag = "--mode";
constexpr std::string_view kDryRunFlag = "--dry-run";

constexpr std::string_view kUsage =
    "Usage: quorvel distill <session.json|session-dir> [--dry-run]\n"
    "  Session file: {{\"date\": \"YYYY-MM-DD\", \"turns\": [[speaker, message], ...]}}\n"
    "\n"
    "Required env:\n"
    "  QUORVEL_LLM_API   (e.g. {})\n"
    "  QUORVEL_LLM_KEY   (or DEEPSEEK_API_KEY)\n";
constexpr std::string_view kUnrecognized = "Unrecognized argument(s): {}\n";
constexpr std::string_view kNoSessionFiles = "{}\n";
constexpr std::string_view kExtractFailed = "⚠️ distill failed for {}: {}\n";
constexpr std::string_view kNothing = "{}: nothing worth remembering\n";
constexpr std::string_view kItems = "{}: {} item(s){}\n";
constexpr std::string_view kDryRunSuffix = " (dry run)";
constexpr std::string_view kItemLine = "  [{}] {}\n";
constexpr std::string_view kSummary =
    "\n=== Distill complete ===\n"
    "Sessions: {}/{} distilled\n"
    "Facts recorded: {} (outdated retired: {})\n"
    "Episodes recorded: {}\n";

bool is_flag(std::string_view word) { return word.starts_with("--"); }

}  // namespace

CommandResult cmd_distill(const Words& words, const Io& io) {
    if (std::find(words.begin(), words.end(), kModeFlag) != words.end()) return distill_sessions(words, io);

    const bool dry_run = std::find(words.begin(), words.end(), kDryRunFlag) != words.end();
    std::vector<std::string> positional, refused;
    for (const auto& w : words) {
        if (!is_flag(w)) {
            positional.push_back(w);
        } else if (w != kDryRunFlag) {
            refused.push_back(w);
        }
    }
    if (positional.size() > 1) refused.insert(refused.end(), positional.begin() + 1, positional.end());
    if (!refused.empty()) {
        io.err << fmt::format(kUnrecognized, fmt::join(refused, ", "));
        return CommandResult::exit_code(2);
    }
    if (positional.empty()) {
        io.err << fmt::format(kUsage, llm::kDeepseekApiBase);
        return CommandResult::exit_code(1);
    }
    const auto settings = llm::resolve_llm_settings();
    if (!settings) {
        io.err << kNoDistillLlmConfigured;
        return CommandResult::exit_code(1);
    }
    const std::string& arg = positional.front();
    QV_TRY(paths, session_files(arg));
    if (paths.empty()) {
        io.err << fmt::format(kNoSessionFiles, distill::no_session_files_error(arg));
        return CommandResult::exit_code(1);
    }

    const auto db = default_db_path();
    QV_CHECK(ensure_parent_dir(db));
    QV_TRY(store, open_store(db, kDistillWork));
    std::optional<embed::Embedder> embedder;
    if (auto embed_settings = embed::settings()) embedder = embed::build_http_client(std::move(*embed_settings));

    uint64_t distilled = 0;
    DistillCounts totals;
    for (const auto& path : paths) {
        const std::string shown = path.string();
        auto session = read_session_or_report(path, io.err);
        if (!session) continue;
        auto items = llm::extract_memories(*settings, session->date, conversation(*session));
        if (!items.ok()) {
            io.err << fmt::format(kExtractFailed, shown, items.error().to_string());
            continue;
        }
        if (items->empty()) {
            io.out << fmt::format(kNothing, shown);
            continue;
        }
        ++distilled;
        io.out << fmt::format(kItems, shown, items->size(), dry_run ? kDryRunSuffix : "");
        for (const auto& item : *items) io.out << fmt::format(kItemLine, llm::kind_name(item.kind), item.text);
        if (dry_run) continue;
        QV_TRY(counts, record_distilled(store, *items, embedder, io.err));
        totals += counts;
    }
    io.out << fmt::format(kSummary, distilled, paths.size(), totals.facts, totals.retired, totals.episodes);
    return Status::Ok();
}

}  // namespace qv::cli::commands
