#include "cli/commands/resolve_updates.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <unordered_set>

#include "cli/commands/db_path.h"
#include "cli/commands/maintenance_options.h"
#include "cli/commands/shared.h"
#include "corelib/llm/judges.h"
#include "corelib/llm/settings.h"
#include "corelib/store/edges.h"
#include "corelib/util/text.h"

namespace qv::cli::commands {

namespace {

constexpr std::string_view kUsage = "Usage: quorvel resolve-updates [--db <PATH>] [--limit N] [--apply]";
constexpr std::string_view kDbFlag = "--db";
constexpr std::string_view kLimitFlag = "--limit";
constexpr std::string_view kApplyFlag = "--apply";
constexpr uint64_t kDefaultLimit = 50;
constexpr size_t kShownChars = 60;

constexpr std::string_view kLimitNeedsNumber = "--limit requires a number";
constexpr std::string_view kBadLimit = "bad limit: {}";

constexpr std::string_view kNoCandidates = "No repeated-decision candidates found — nothing to resolve.\n";
constexpr std::string_view kCandidates =
    "C7 update-resolver: {} candidate edge(s) with repeated decisions but different outcomes\n";
constexpr std::string_view kNoModel =
    "No QUORVEL_LLM_API configured — set it to get LLM verdicts (rule-based fallback only).\n";
constexpr std::string_view kPair = "[edge {}] \"{}\" → \"{}\"\n            now: \"{}\"";
constexpr std::string_view kPreviewOnly = "  (no LLM — preview only)\n";
constexpr std::string_view kJudgeFailed = "  ⚠ judge failed: {} (kept, rule-based fallback)\n";
constexpr std::string_view kReasoning = " — {}";
constexpr std::string_view kKeep = "  ✓ keep{}\n";
constexpr std::string_view kWouldSupersede = "  ✗ would supersede{}\n";
constexpr std::string_view kSuperseded = "  ✗ SUPERSEDED{}\n";
constexpr std::string_view kApplied = "Applied: {} edge(s) invalidated.\n";
constexpr std::string_view kPreviewDone =
    "Preview only (no changes). Re-run with --apply to invalidate the superseded edges.\n";

struct Options {
    std::filesystem::path db;
    uint64_t limit = kDefaultLimit;
    bool apply = false;
};

Result<Options> parse_options(const Words& words) {
    Options opts;
    std::optional<std::filesystem::path> db;
    for (size_t k = 0; k < words.size(); ++k) {
        const std::string& w = words[k];
        if (w == kLimitFlag) {
            if (k + 1 >= words.size()) return Error(std::string(kLimitNeedsNumber));
            auto limit = parse_limit(words[++k]);
            if (!limit) return Error(fmt::format(kBadLimit, words[k]));
            opts.limit = *limit;
        } else if (w == kDbFlag) {
            QV_TRY(path, take_db_value(words, k, kUsage));
            db = std::move(path);
        } else if (w == kApplyFlag) {
            opts.apply = true;
        } else {
            return unknown_flag(w, kUsage);
        }
    }
    opts.db = db ? std::move(*db) : default_db_path();
    return opts;
}

}  // namespace

CommandResult cmd_resolve_updates(const Words& words, const Io& io) {
    QV_TRY(opts, parse_options(words));
    QV_TRY(store, open_store(opts.db));
    const auto settings = llm::LlmSettings::load();
    const auto limit = static_cast<int64_t>(std::min<uint64_t>(opts.limit, std::numeric_limits<int64_t>::max()));
    QV_TRY(pairs, store::superseded_pairs(store, limit));
    if (pairs.empty()) {
        io.out << kNoCandidates;
        return Status::Ok();
    }
    io.out << fmt::format(kCandidates, pairs.size());
    if (!settings) io.out << kNoModel;
    io.out << '\n';

    // Old edges retired in this run: their other pairs are not judged again.
    std::unordered_set<int64_t> invalidated;
    uint64_t applied = 0;
    for (const auto& pair : pairs) {
        if (invalidated.count(pair.old_id) != 0) continue;
        io.out << fmt::format(kPair, pair.old_id, text::take_chars(pair.old_decision, kShownChars),
                              text::take_chars(pair.old_outcome, kShownChars),
                              text::take_chars(pair.new_outcome, kShownChars));
        if (!settings) {
            io.out << kPreviewOnly;
            continue;
        }
        auto verdict = llm::judge_supersession(*settings, pair.old_decision, pair.old_outcome, pair.new_decision,
                                               pair.new_outcome);
        if (!verdict.ok()) {
            io.out << fmt::format(kJudgeFailed, verdict.error().to_string());
            continue;
        }
        const std::string suffix = verdict->reasoning.empty() ? "" : fmt::format(kReasoning, verdict->reasoning);
        if (!verdict->supersedes) {
            io.out << fmt::format(kKeep, suffix);
        } else if (!opts.apply) {
            io.out << fmt::format(kWouldSupersede, suffix);
        } else {
            QV_TRY(changed, store::invalidate_edge(store, pair.old_id));
            invalidated.insert(pair.old_id);
            // Another writer may have retired the edge first: only a row this
            // run changed counts as applied.
            if (changed) ++applied;
            io.out << fmt::format(kSuperseded, suffix);
        }
    }
    io.out << '\n';
    io.out << (opts.apply ? fmt::format(kApplied, applied) : std::string(kPreviewDone));
    return Status::Ok();
}

}  // namespace qv::cli::commands
