/*
 * Measures what a model still answers from a session log after k compactions, against what a
 * causal store returns for the same facts. The command reads its flags, asks for the model
 * settings, and then runs one measurement for each k from 1 up. Each measurement builds its own
 * session and its own in-memory store, so no result depends on an earlier k. The recalls are
 * gathered as fractions and turned into percentages only when printed. An error in any measurement
 * ends the command before the report is put together.
 */
#include "cli/bench/bench_compaction.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/bench/compaction_scenario.h"
#include "cli/bench/flags.h"
#include "cli/bench/llm_endpoint.h"
#include "cli/bench/report_file.h"
#include "cli/commands/llm_banner.h"
#include "corelib/bench/table_recall.h"
#include "corelib/extractors/decision_writer.h"
#include "corelib/llm/chat.h"
#include "corelib/util/clock.h"
#include "corelib/util/numbers.h"
#include "corelib/util/text.h"

namespace qv::cli::bench {
namespace {

constexpr std::string_view kNeedsLlm = "bench-compaction requires an LLM (it measures LLM compaction).\n";
constexpr std::string_view kSetup = "seed={} rounds={} compressions={}\n\n";
constexpr std::string_view kCompacted = "  [k={}] compaction {}/{} done ({} chars)\n";
constexpr std::string_view kRecalls = "  [k={}] text={}% causal-Q={}% factual-Q={}% table={}%\n";
constexpr std::string_view kQuestion = "Session log:\n{}\n\nQuestion: {}";
constexpr std::string_view kReportHead =
    "# bench-compaction results\n\n- model: {}\n- temperature: {}\n- seed: {}\n- timestamp: {}\n- protocol: each k "
    "uses an independent seeded session; gold keywords never enter the compaction context\n- note: the scenario is "
    "reproducible; LLM compression/answers are NOT (model/version dependent)\n\n| compactions k | text recall | "
    "causal-Q recall | factual-Q recall | causal-table recall | gap (table − text) |\n|---|---|---|---|---|---|\n";
constexpr std::string_view kReportRow = "| {} | {}% | {}% | {}% | {}% | {}% |\n";
constexpr std::string_view kReportFile = "bench-results-{}.md";
constexpr std::string_view kWritten = "Report written to {}\n";

// The scenario has six facts and starts over after the sixth, so more rounds would plant the same
// facts twice and count them twice.
constexpr uint64_t kMaxRounds = 6;
constexpr uint32_t kCompactionTokens = 2000;
// This is the temperature shown in the report's head; the questions are asked at their own, below.
constexpr float kCompactionTemperature = 0.3f;
constexpr uint32_t kQuestionTokens = 200;
constexpr float kQuestionTemperature = 0.0f;
constexpr double kRecordConfidence = 0.8;

struct Options {
    uint64_t rounds = 6;
    uint64_t compressions = 5;
    uint64_t seed = 42;
};

// The recalls of one k as fractions from 0 to 1, not percentages. With no facts planted they are 0
// ÷ 0, which is NaN.
struct Recalls {
    uint64_t k = 0;
    double text = 0, causal = 0, factual = 0, table = 0;
};

Result<Options> parse_options(const Words& words) {
    Options o;
    QV_CHECK(
        read_flag_pairs(words, {"--rounds", "--compressions", "--seed"}, kBenchCompactionUsage,
                        [&](std::string_view flag, const std::string& value) -> Status {
                            // The conditional yields a reference to one of the three fields, and
                            // the number is assigned through it. "--seed" can be the plain last
                            // case because read_flag_pairs refuses any flag outside the list
                            // before it calls this.
                            QV_TRY(n, num::parse_u64(value));
                            (flag == "--rounds" ? o.rounds : flag == "--compressions" ? o.compressions : o.seed) = n;
                            return Status::Ok();
                        }));
    // A larger number is lowered without a message: "--rounds 9" runs, and is printed, as 6. Zero
    // passes and gives sessions without facts.
    o.rounds = std::min(o.rounds, kMaxRounds);
    return o;
}

// True when the lowercased answer holds every lowercased keyword.
bool answered(std::string_view answer, std::span<const std::string_view> keywords) {
    // Both sides are lowercased and searched as substrings, so "Mutexes" satisfies the keyword
    // "mutex". An empty keyword list would count as answered.
    const std::string lower = text::to_lower(answer);
    return std::all_of(keywords.begin(), keywords.end(),
                       [&](std::string_view k) { return lower.find(text::to_lower(k)) != std::string::npos; });
}

// A whole percentage; NaN for 0 ÷ 0 prints "NaN".
std::string pct(double fraction) { return num::fixed(fraction * 100.0, 0); }

// The sign always shown ("+0", "-3"), as the gap column prints it.
std::string signed_pct(double fraction) {
    const double v = fraction * 100.0;
    const std::string digits = num::fixed(v, 0);
    // signbit rather than a test for v < 0 also catches negative zero, which must not get a plus.
    // A gap of 0.25 becomes "+25"; NaN is left without a sign.
    return std::isnan(v) || std::signbit(v) ? digits : "+" + digits;
}

// One k: the session planted in a fresh store, compacted k times, then asked
// about. Errors: the store's and the model's.
Result<Recalls> measure(const llm::LlmSettings& settings, const Options& opts, uint64_t k, const Io& io) {
    // k is part of the scenario's seed, so each k gets a different fact order and different
    // fillers, and the same seed and k give the same session again.
    auto scenario = build_compaction_scenario(opts.seed, k, opts.rounds);
    QV_TRY(store, store::CausalStore::open_in_memory());
    // The records come straight from the planted facts, not from the log, so nothing the model
    // does to the log can change the table's recall.
    for (const auto& fact : scenario.facts) {
        QV_CHECK(extractors::write_extracted_pair(store, {.decision = fact.decision,
                                                          .outcome = fact.outcome,
                                                          .task_tag = std::string(fact.domain),
                                                          .confidence = kRecordConfidence,
                                                          .discovered_by = "rule",
                                                          .event_time = clock::now_secs()}));
    }

    // Only the log is moved out; scenario.facts is still needed for the questions and the table
    // lookups below.
    std::string log = std::move(scenario.log);
    for (uint64_t c = 1; c <= k; ++c) {
        // Each pass compacts the output of the pass before, so losses add up: at k = 3 the
        // questions see a log that was rewritten three times.
        QV_TRY(compacted,
               llm::chat_with_timeout(settings, kCompactionPrompt, log, kCompactionTokens, kCompactionTemperature));
        log = std::move(compacted);
        io.out << fmt::format(kCompacted, k, c, k, log.size()) << std::flush;
    }

    uint64_t causal = 0, factual = 0, kept = 0;
    for (const auto& fact : scenario.facts) {
        // The structured binding copies the tuple, so the counter travels as a pointer; an
        // increment of a copied number would be lost. Both questions of a fact are asked in
        // separate calls against the same final log.
        for (auto [question, keywords, count] : {std::tuple{fact.causal_question, fact.causal_keywords, &causal},
                                                 std::tuple{fact.factual_question, fact.factual_keywords, &factual}}) {
            QV_TRY(answer, llm::chat_with_timeout(settings, kQuestionPrompt, fmt::format(kQuestion, log, question),
                                                  kQuestionTokens, kQuestionTemperature));
            if (answered(answer, keywords)) ++*count;
        }
    }
    // The table is asked by entity and needs no model call; a fact counts once here, against two
    // questions in the text column.
    for (const auto& fact : scenario.facts) {
        if (table_recalls(store, fact.entity)) ++kept;
    }

    // Text recall is taken over both kinds of question. With 6 facts, 4 causal and 5 factual
    // answers give 9 / 12 = 75%, beside 67% causal and 83% factual.
    const double n = static_cast<double>(scenario.facts.size());
    Recalls r{k, static_cast<double>(causal + factual) / (2.0 * n), static_cast<double>(causal) / n,
              static_cast<double>(factual) / n, static_cast<double>(kept) / n};
    io.out << fmt::format(kRecalls, k, pct(r.text), pct(r.causal), pct(r.factual), pct(r.table)) << std::flush;
    return r;
}

}  // namespace

CommandResult cmd_bench_compaction(const Words& words, const Io& io) {
    // The flags are read first, so a wrong flag is reported even where no model is set up.
    QV_TRY(opts, parse_options(words));
    auto settings = require_llm(io, kNeedsLlm);
    if (!settings) return CommandResult::exit_code(1);
    io.out << commands::llm_banner(*settings) << fmt::format(kSetup, opts.seed, opts.rounds, opts.compressions)
           << std::flush;

    std::vector<Recalls> results;
    // Writing k - 1 < compressions instead of k <= compressions lets the loop end even for the
    // largest uint64_t; zero compressions run nothing and leave a table without rows. The defaults
    // make 1+2+3+4+5 = 15 compaction calls and 5 × 12 = 60 question calls.
    for (uint64_t k = 1; k - 1 < opts.compressions; ++k) {
        QV_TRY(r, measure(*settings, opts, k, io));
        results.push_back(r);
    }

    // Taken once, so the timestamp in the report's head and the one in the file name agree.
    const int64_t timestamp = clock::now_secs();
    std::string report =
        fmt::format(kReportHead, settings->model, num::shortest(kCompactionTemperature), opts.seed, timestamp);
    for (const auto& r : results) {
        report += fmt::format(kReportRow, r.k, pct(r.text), pct(r.causal), pct(r.factual), pct(r.table),
                              signed_pct(r.table - r.text));
    }
    // Printed before the file is written, so a failed write does not lose the results of the model
    // calls.
    io.out << "\n" << report << "\n" << std::flush;
    const std::string file = fmt::format(kReportFile, timestamp);
    QV_CHECK(write_text_file(file, report));
    io.out << fmt::format(kWritten, file);
    return Status::Ok();
}

}  // namespace qv::cli::bench
