#include "cli/commands/novelty.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>

#include "cli/commands/db_path.h"
#include "cli/commands/shared.h"
#include "corelib/hippocampus/activation.h"
#include "corelib/hippocampus/load.h"
#include "corelib/llm/chat.h"
#include "corelib/retrieval/similarity.h"
#include "corelib/util/numbers.h"
#include "corelib/util/text.h"

namespace qv::cli::commands {

namespace {

enum class Mode { Entropy, PredictionGap, Hybrid };

constexpr std::string_view kUsage =
    "Usage: quorvel novelty <decision> <actual> [--mode entropy|prediction_gap|hybrid] [--db <PATH>]";
constexpr std::string_view kModeFlag = "--mode";
constexpr std::string_view kModeNeedsValue = "--mode needs a value";
constexpr std::string_view kUnknownFlag = "unknown flag: {}";

constexpr float kRecordThreshold = 0.5f;
constexpr float kBorderlineLow = 0.4f;
constexpr float kBorderlineHigh = 0.7f;
constexpr size_t kMaxPredicted = 5;
constexpr size_t kMaxWarnings = 3;

constexpr std::string_view kWorldModelSystem =
    "You are a world-model simulator. Given a decision or action, predict the single most likely concrete outcome "
    "in one short sentence. Output ONLY the predicted outcome — no preamble, no hedging.";
constexpr std::string_view kWorldModelUser = "Decision/action: \"{}\"\nPredict the most likely outcome:";
constexpr uint32_t kWorldModelMaxTokens = 80;

constexpr std::string_view kTitle = "=== Novelty gate ({}) ===\n";
constexpr std::string_view kTexts = "decision: \"{}\"\nactual:   \"{}\"\n";
constexpr std::string_view kSurprise = "surprise: {} {} — {}\n";
constexpr std::string_view kBorderline = "(borderline)";
constexpr std::string_view kPredicted = "predicted: {}\n";
constexpr std::string_view kWarnings = "warnings:  {}\n";

struct Args {
    std::string decision;
    std::string actual;
    Mode mode = Mode::Entropy;
    std::filesystem::path db;
};

Mode mode_from(std::string_view value) {
    const std::string v = text::to_lower(text::trim(value));
    if (v == "prediction_gap" || v == "prediction-gap" || v == "gap") return Mode::PredictionGap;
    if (v == "hybrid") return Mode::Hybrid;
    return Mode::Entropy;
}

std::string_view mode_label(Mode mode) {
    switch (mode) {
        case Mode::PredictionGap: return "prediction_gap";
        case Mode::Hybrid: return "hybrid";
        case Mode::Entropy: break;
    }
    return "entropy";
}

Result<Args> parse_args(const Words& words) {
    Args args;
    std::optional<std::string> db;
    std::vector<std::string> positional;
    for (size_t k = 0; k < words.size(); ++k) {
        QV_TRY(is_db, read_db_option(words, k, db, kUsage, MissingDbPath::Ignore));
        if (is_db) continue;
        const std::string& w = words[k];
        if (w == kModeFlag) {
            if (k + 1 >= words.size()) return Error(std::string(kModeNeedsValue));
            args.mode = mode_from(words[++k]);
        } else if (looks_like_flag(w)) {
            return Error(fmt::format(kUnknownFlag, w));
        } else {
            positional.push_back(w);
        }
    }
    if (positional.size() != 2) return Error(std::string(kUsage));
    args.decision = std::move(positional[0]);
    args.actual = std::move(positional[1]);
    args.db = db_path_or_default(db);
    return args;
}

bool borderline(float surprise) { return surprise >= kBorderlineLow && surprise <= kBorderlineHigh; }

}  // namespace

NoveltyVerdict score_prediction(std::string_view prediction, std::string_view actual) {
    NoveltyVerdict v;
    v.surprise = 1.0f - retrieval::token_set_similarity(prediction, actual);
    v.record = v.surprise > kRecordThreshold;
    return v;
}

NoveltyVerdict world_model_prompt(const NoveltyVerdict& verdict, std::string_view decision, std::string_view actual,
                                  const std::optional<llm::LlmSettings>& settings) {
    if (!settings) return verdict;
    auto reply = llm::chat_blocking(*settings, kWorldModelSystem, fmt::format(kWorldModelUser, decision),
                                    kWorldModelMaxTokens, 0.0f);
    if (!reply.ok()) return verdict;
    NoveltyVerdict out = score_prediction(*reply, actual);
    out.warnings = verdict.warnings;
    out.predicted = reply->empty() ? verdict.predicted : std::vector<std::string>{*reply};
    return out;
}

CommandResult cmd_novelty(const Words& words, const Io& io) {
    QV_TRY(args, parse_args(words));
    QV_TRY(store, open_or_create_store(args.db));
    QV_TRY(graph, hippocampus::load_graph_from_store(store));

    std::vector<std::string> predicted, warnings;
    for (auto& node : hippocampus::activate_from_query(graph, args.decision, std::nullopt, false, false)) {
        if (node.activation > 0.0f && predicted.size() < kMaxPredicted) predicted.push_back(std::move(node.text));
        else if (node.activation < 0.0f && warnings.size() < kMaxWarnings) warnings.push_back(std::move(node.text));
    }
    NoveltyVerdict verdict = score_prediction(fmt::format("{}", fmt::join(predicted, " ")), args.actual);
    verdict.predicted = std::move(predicted);
    verdict.warnings = std::move(warnings);
    if (args.mode == Mode::PredictionGap || (args.mode == Mode::Hybrid && borderline(verdict.surprise))) {
        verdict = world_model_prompt(verdict, args.decision, args.actual, llm::LlmSettings::load());
    }

    io.out << fmt::format(kTitle, mode_label(args.mode)) << fmt::format(kTexts, args.decision, args.actual)
           << fmt::format(kSurprise, num::fixed(verdict.surprise, 2), borderline(verdict.surprise) ? kBorderline : "",
                          verdict.record ? "RECORD" : "skip");
    if (!verdict.predicted.empty()) io.out << fmt::format(kPredicted, fmt::join(verdict.predicted, " | "));
    if (!verdict.warnings.empty()) io.out << fmt::format(kWarnings, fmt::join(verdict.warnings, " | "));
    return Status::Ok();
}

}  // namespace qv::cli::commands
