#include "cli/commands/resolve_updates.h"

#include <fmt/format.h>

#include <cstdint>

#include "cli/commands/db_path.h"
#include "cli/commands/maintenance_options.h"
#include "cli/commands/shared.h"
#include "corelib/llm/settings.h"
#include "corelib/maintenance/resolve_updates.h"
#include "corelib/util/text.h"

namespace qv::cli::commands {

namespace {

constexpr std::string_view kUsage = "Usage: quorvel resolve-updates [--db <PATH>] [--limit N] [--apply]";
constexpr std::string_view kResolveWork = "resolve-updates";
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
    std::optional<std::string> db;
    for (size_t k = 0; k < words.size(); ++k) {
        QV_TRY(is_db, read_db_option(words, k, db, kUsage));
        if (is_db) continue;
        const std::string& w = words[k];
        if (w == kLimitFlag) {
            if (k + 1 >= words.size()) return Error(std::string(kLimitNeedsNumber));
            auto limit = parse_limit(words[++k]);
            if (!limit) return Error(fmt::format(kBadLimit, words[k]));
            opts.limit = *limit;
        } else if (w == kApplyFlag) {
            opts.apply = true;
        } else {
            return unknown_flag(w, kUsage);
        }
    }
    opts.db = db_path_or_default(db);
    return opts;
}

}  // namespace

CommandResult cmd_resolve_updates(const Words& words, const Io& io) {
    QV_TRY(opts, parse_options(words));
    QV_TRY(store, open_or_create_store(opts.db, kResolveWork));
    const auto settings = llm::LlmSettings::load();
    const auto limit = sql_limit(opts.limit);
    QV_TRY(pairs, supersession_candidates(store, limit));
    if (pairs.empty()) {
        io.out << kNoCandidates;
        return Status::Ok();
    }
    io.out << fmt::format(kCandidates, pairs.size());
    if (!settings) io.out << kNoModel;
    io.out << '\n';

    using Verdict = PairResolution::Verdict;
    ResolveReport report;
    report.pair = [&](const store::SupersededPair& pair) {
        io.out << fmt::format(kPair, pair.old_id, text::take_chars(pair.old_decision, kShownChars),
                              text::take_chars(pair.old_outcome, kShownChars),
                              text::take_chars(pair.new_outcome, kShownChars));
    };
    report.verdict = [&](const PairResolution& r) {
        const std::string suffix = r.detail.empty() ? "" : fmt::format(kReasoning, r.detail);
        switch (r.verdict) {
            case Verdict::NoModel: io.out << kPreviewOnly; break;
            case Verdict::JudgeFailed: io.out << fmt::format(kJudgeFailed, r.detail); break;
            case Verdict::Keep: io.out << fmt::format(kKeep, suffix); break;
            case Verdict::WouldSupersede: io.out << fmt::format(kWouldSupersede, suffix); break;
            case Verdict::Superseded: io.out << fmt::format(kSuperseded, suffix); break;
        }
    };
    QV_TRY(applied, resolve_pairs(store, settings ? &*settings : nullptr, pairs, opts.apply, report));
    io.out << '\n';
    io.out << (opts.apply ? fmt::format(kApplied, applied) : std::string(kPreviewDone));
    return Status::Ok();
}

}  // namespace qv::cli::commands
