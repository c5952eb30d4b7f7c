#include "cli/commands/distill_sessions.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands/db_path.h"
#include "cli/commands/llm_banner.h"
#include "cli/commands/shared.h"
#include "corelib/distill/distill.h"
#include "corelib/distill/record.h"
#include "corelib/distill/session_file.h"
#include "corelib/distill/sessions.h"
#include "corelib/embed/embed.h"
#include "corelib/llm/extractor.h"
#include "corelib/util/clock.h"
#include "corelib/util/numbers.h"

namespace qv::cli::commands {

namespace {

constexpr std::string_view kThresholdFlag = "--threshold";
constexpr std::string_view kModeFlag = "--mode";
constexpr std::string_view kRecurrence = "recurrence";
constexpr std::string_view kBatch = "batch";

constexpr std::string_view kUnknownFlag = "unknown flag: {}";
constexpr std::string_view kMissingValue = "missing value for {}";
constexpr std::string_view kBadMode = "--mode must be recurrence|batch (eager is the default mode), got: {}";
constexpr std::string_view kRecurrenceUsage =
    "Usage: quorvel distill --mode recurrence <session.json|session-dir> [--db PATH] [--threshold F]";

constexpr std::string_view kNoEmbedder =
    "⚠️ --mode recurrence needs an embedder for the semantic recurrence check.\n"
    "   Set QUORVEL_EMBED_API, or build with --features local-embed.\n"
    "   Falling back to EAGER distill (every session distilled).\n";
constexpr std::string_view kEmbedFailed = "⚠️ embed failed for {}: {}\n";
constexpr std::string_view kEagerFallback = "{}: {} item(s) (eager fallback — no embedder)\n";
constexpr std::string_view kDistilled =
    "{}: DISTILLED (recurred with session #{}, sim {}) → {} item(s) ({} facts, {} episodes, {} retired)\n";
constexpr std::string_view kPending =
    "{}: PENDING (no recurrence) — stays in session_logs for `distill --mode batch`\n";
constexpr std::string_view kRecurrenceSummary =
    "\n=== Distill complete (recurrence mode) ===\n"
    "Sessions distilled: {}/{}   pending: {}\n";
constexpr std::string_view kBatchHead =
    "\n=== Distill batch drain (recurrence) ===\n"
    "distilled (topic recurred):   {}\n";
constexpr std::string_view kBatchRecurred = "  session {} ↔ matched #{} (sim {}) → {} item(s)\n";
constexpr std::string_view kBatchTail =
    "eager fallback (no embedding): {}\n"
    "still pending (no recurrence): {}\n";

struct Options {
    std::string mode;
    float threshold = distill::kDefaultThreshold;
    std::optional<std::string> db;
    std::vector<std::string> paths;
};

// A decimal read as a 32-bit float; beyond its range, infinity.
Result<float> parse_threshold(std::string_view text) {
    QV_TRY(value, num::parse_f64(text));
    constexpr float kInf = std::numeric_limits<float>::infinity();
    if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) return value > 0 ? kInf : -kInf;
    return static_cast<float>(value);
}

Result<Options> parse_options(const Words& words) {
    Options opts;
    for (size_t k = 0; k < words.size(); ++k) {
        const bool last = k + 1 >= words.size();
        QV_TRY(is_db, read_db_option(words, k, opts.db, {}, MissingDbPath::Ignore));
        if (is_db) {
            if (last) return Error(fmt::format(kMissingValue, words[k]));
            continue;
        }
        const std::string& w = words[k];
        if (w == kThresholdFlag || w == kModeFlag) {
            if (last) return Error(fmt::format(kMissingValue, w));
            const std::string& value = words[++k];
            if (w == kModeFlag) {
                opts.mode = value;
            } else {
                QV_TRY(threshold, parse_threshold(value));
                opts.threshold = threshold;
            }
        } else if (w.starts_with("--")) {
            return Error(fmt::format(kUnknownFlag, w));
        } else {
            opts.paths.push_back(w);
        }
    }
    if (opts.mode != kRecurrence && opts.mode != kBatch) return Error(fmt::format(kBadMode, opts.mode));
    return opts;
}

std::string two_decimals(std::optional<float> value) { return num::fixed(value.value_or(0.0f), 2); }

Status run_recurrence(const store::CausalStore& store, const llm::LlmSettings& llm_settings, const Options& opts,
                      const Io& io) {
    if (opts.paths.empty()) return Error(std::string(kRecurrenceUsage));
    const std::string& arg = opts.paths.front();
    QV_TRY(paths, session_files(arg));
    if (paths.empty()) return Error(distill::no_session_files_error(arg));
    std::optional<embed::Embedder> embedder;
    if (auto embed_settings = embed::settings()) {
        embedder = embed::build_http_client(std::move(*embed_settings));
    } else {
        io.err << kNoEmbedder;
    }

    uint64_t distilled = 0, pending = 0;
    for (const auto& path : paths) {
        const std::string shown = path.string();
        auto session = read_session_or_report(path, io.err);
        if (!session) continue;
        if (!embedder) {
            QV_TRY(items, llm::extract_memories(llm_settings, session->date, conversation(*session)));
            QV_TRY(counts, record_distilled(store, items, std::nullopt, io.err));
            (void)counts;
            ++distilled;
            io.out << fmt::format(kEagerFallback, shown, items.size());
            continue;
        }
        const int64_t id = session_id(path);
        std::optional<embed::Vector> embedding;
        if (auto v = embed::embed_text_client(*embedder, distill::session_text(*session)); v.ok()) {
            embedding = std::move(*v);
        } else {
            io.err << fmt::format(kEmbedFailed, shown, v.error().to_string());
        }
        std::optional<std::span<const float>> vector;
        if (embedding) vector = std::span<const float>(*embedding);
        QV_TRY(outcome, distill::log_and_distill(store, llm_settings, *session, id, vector, opts.threshold));
        if (!outcome.distilled) {
            ++pending;
            io.out << fmt::format(kPending, shown);
            continue;
        }
        QV_TRY(counts, record_distilled(store, outcome.memories, embedder, io.err));
        ++distilled;
        io.out << fmt::format(kDistilled, shown, outcome.matched_session.value_or(0), two_decimals(outcome.similarity),
                              outcome.memories.size(), counts.facts, counts.episodes, counts.retired);
    }
    io.out << fmt::format(kRecurrenceSummary, distilled, paths.size(), pending);
    return Status::Ok();
}

Status run_batch(const store::CausalStore& store, const llm::LlmSettings& llm_settings, const Options& opts,
                 const Io& io) {
    const std::string today = distill::format_date(clock::now_secs());
    QV_TRY(drain, distill::drain_pending_sessions(store, llm_settings, kBatchSessions, today, opts.threshold));
    io.out << fmt::format(kBatchHead, drain.recurred.size());
    for (const auto& r : drain.recurred) {
        io.out << fmt::format(kBatchRecurred, r.session_id, r.matched_session.value_or(0), two_decimals(r.similarity),
                              r.memories.size());
    }
    io.out << fmt::format(kBatchTail, drain.eager.size(), drain.pending.size());
    return Status::Ok();
}

}  // namespace

CommandResult distill_sessions(const Words& words, const Io& io) {
    QV_TRY(opts, parse_options(words));
    const auto llm_settings = llm::resolve_llm_settings();
    if (!llm_settings) {
        io.err << kNoDistillLlmConfigured;
        return CommandResult::exit_code(1);
    }
    const auto db = db_path_or_default(opts.db);
    QV_CHECK(ensure_parent_dir(db));
    QV_TRY(store, open_store(db, kDistillWork));
    if (opts.mode == kBatch) return run_batch(store, *llm_settings, opts, io);
    return run_recurrence(store, *llm_settings, opts, io);
}

}  // namespace qv::cli::commands
