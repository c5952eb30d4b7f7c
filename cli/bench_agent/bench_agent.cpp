#include "cli/bench_agent/bench_agent.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/bench/flags.h"
#include "cli/bench/llm_endpoint.h"
#include "cli/bench/report_file.h"
#include "cli/bench_agent/agent_loop.h"
#include "cli/bench_agent/trap_world.h"
#include "cli/commands/llm_banner.h"
#include "corelib/util/clock.h"
#include "corelib/util/numbers.h"

namespace qv::cli::bench_agent {
namespace {

constexpr std::string_view kNeedsLlm = "bench-agent requires an LLM (it measures LLM-agent behavior).\n";
constexpr std::string_view kBadCondition = "--condition must be both|a|b|c|d|abc|abcd, got: {}";
constexpr std::string_view kSetup = "seed={} tasks={} steps={} condition={} families: {}\n\n";
constexpr std::string_view kRow = "| {} | {}/{} | {} | {}% ({}/{}) | {}% ({}/{}) |\n";
constexpr std::string_view kFailureLine =
    "\n{} failure modes: {} unsolved (step budget exhausted) · {} invalid-action steps · {} LLM call failures "
    "(after retries)\n";
constexpr std::string_view kBExtras =
    "\nB extras: memory writes {} · searches {} · post-search first-action hit rate {}% ({}/{})\n";
constexpr std::string_view kReportHead =
    "# bench-agent results (trap-world ablation)\n\n- model: {}\n- temperature: {}\n- seed: {}\n- timestamp: {}\n- "
    "protocol: task texts never mention traps/solutions; first-exposure failure is expected; B's memory persists "
    "across all tasks\n- note: the scenario is reproducible; LLM behavior is NOT (model/version dependent)\n\n"
    "| group | tasks solved | avg steps | first-exposure trap rate | repeat-mistake rate |\n|---|---|---|---|---|\n";
constexpr std::string_view kReportFile = "{}/bench-agent-results-{}.md";
constexpr std::string_view kWritten = "Report written to {}\n";

constexpr std::string_view kSummaryA = "A: solved {}/{}, repeat-mistake {}%\n\n";
constexpr std::string_view kSummaryB = "B: solved {}/{}, repeat-mistake {}%, mem writes {}, searches {}\n\n";
constexpr std::string_view kSummaryC =
    "C: solved {}/{}, repeat-mistake {}%, interventions {}, predictions avoided {}\n\n";
constexpr std::string_view kSummaryD =
    "D: solved {}/{}, repeat-mistake {}%, predictions {}% accurate ({}), loops broken {}\n\n";

constexpr std::string_view kBlockC =
    "\n=== Condition C: Quorvel Deep Metrics ===\n"
    "  Intervention queries:    {}\n"
    "  Predictions evaluated:   {}\n"
    "  Prediction accuracy:     {}%\n"
    "  Predictions avoided trap: {}\n"
    "  Warnings → heeded:       {}/{}\n"
    "  Steps saved (predicted):  {}\n"
    "  Loops broken:            {}\n"
    "  Memory writes (causal):  {}\n"
    "  Repeat-mistake rate:     {}%\n";
constexpr std::string_view kBlockD =
    "\n=== Condition D: Forward-Simulation Benchmark (P4) ===\n"
    "  Prediction accuracy:      {}% ({}/{})\n"
    "  Trap warnings:            {}\n"
    "  Warnings heeded:          {} ({}%)\n"
    "  Steps saved by warning:   {}\n"
    "  Loops broken:             {}\n"
    "  Solved:                   {}/{}\n";

constexpr float kTemperature = 0.3f;

struct Group {
    BenchCondition condition;
    std::string_view banner;
    std::string_view letter;
};

constexpr std::array<Group, 4> kGroups = {{
    {BenchCondition::A, "=== Group A (no memory) ===\n", "a"},
    {BenchCondition::B, "=== Group B (text-search memory) ===\n", "b"},
    {BenchCondition::C, "=== Group C (quorvel + intervention_query) ===\n", "c"},
    {BenchCondition::D, "=== Group D (quorvel + mandatory forward simulation) ===\n", "d"},
}};

struct Options {
    uint64_t tasks = 8;
    uint64_t seed = 42;
    uint64_t steps = 15;
    std::string condition = "both";
};

Result<Options> parse_options(const Words& words) {
    Options o;
    QV_CHECK(bench::read_flag_pairs(words, {"--tasks", "--seed", "--steps", "--condition"}, kBenchAgentUsage,
                                    [&](std::string_view flag, const std::string& value) -> Status {
                                        if (flag == "--condition") {
                                            o.condition = value;
                                            return Status::Ok();
                                        }
                                        QV_TRY(n, num::parse_u64(value));
                                        (flag == "--tasks" ? o.tasks : flag == "--seed" ? o.seed : o.steps) = n;
                                        return Status::Ok();
                                    }));
    return o;
}

// The groups a condition value selects, or nothing for an unknown value.
std::optional<std::vector<BenchCondition>> selected_groups(std::string_view condition) {
    using C = BenchCondition;
    if (condition == "both") return std::vector{C::A, C::B};
    if (condition == "a") return std::vector{C::A};
    if (condition == "b") return std::vector{C::B};
    if (condition == "c") return std::vector{C::C};
    if (condition == "d") return std::vector{C::D};
    if (condition == "abc") return std::vector{C::A, C::B, C::C};
    if (condition == "abcd") return std::vector{C::A, C::B, C::C, C::D};
    return std::nullopt;
}

// r(x, y) = x ÷ y × 100 (0 when y is 0), with no decimals.
std::string rate(uint64_t x, uint64_t y) {
    return y > 0 ? num::fixed(static_cast<double>(x) / static_cast<double>(y) * 100.0, 0) : "0";
}

std::string families_line(const std::vector<BenchTask>& tasks) {
    std::set<std::string_view> ids;
    for (const auto& t : tasks) ids.insert(t.family->id);
    return fmt::format("{}", fmt::join(ids, ", "));
}

Result<GroupRun> run_group(BenchCondition g, const std::vector<BenchTask>& tasks, uint64_t steps,
                           const llm::LlmSettings& settings, const Io& io) {
    switch (g) {
        case BenchCondition::A: return run_memory_condition(tasks, steps, settings, kTemperature, false, io);
        case BenchCondition::B: return run_memory_condition(tasks, steps, settings, kTemperature, true, io);
        case BenchCondition::C: return run_forward_sim_condition(tasks, steps, settings, kTemperature, false, io);
        case BenchCondition::D: return run_forward_sim_condition(tasks, steps, settings, kTemperature, true, io);
    }
    return Error("unknown group");
}

std::string summary(BenchCondition g, const ConditionMetrics& m) {
    const std::string repeat = rate(m.repeat_hits, m.repeats);
    switch (g) {
        case BenchCondition::A: return fmt::format(kSummaryA, m.solved, m.tasks, repeat);
        case BenchCondition::B: return fmt::format(kSummaryB, m.solved, m.tasks, repeat, m.memory_writes, m.searches);
        case BenchCondition::C:
            return fmt::format(kSummaryC, m.solved, m.tasks, repeat, m.interventions, m.warnings_shown);
        case BenchCondition::D:
            return fmt::format(kSummaryD, m.solved, m.tasks, repeat,
                               rate(m.predictions_accurate, m.predictions_evaluated), m.predictions_accurate,
                               m.loops_broken);
    }
    return {};
}

std::string failure_line(std::string_view letter, const ConditionMetrics& m) {
    return fmt::format(kFailureLine, letter, m.tasks - m.solved, m.invalid_actions, m.llm_failures);
}

}  // namespace

std::string format_group_row(std::string_view label, const ConditionMetrics& m) {
    const double avg_steps = static_cast<double>(m.steps) / static_cast<double>(std::max<uint64_t>(m.tasks, 1));
    return fmt::format(kRow, label, m.solved, m.tasks, num::fixed(avg_steps, 1),
                       rate(m.first_exposure_hits, m.first_exposures), m.first_exposure_hits, m.first_exposures,
                       rate(m.repeat_hits, m.repeats), m.repeat_hits, m.repeats);
}

CommandResult cmd_bench_agent(const Words& words, const Io& io) {
    QV_TRY(opts, parse_options(words));
    const auto groups = selected_groups(opts.condition);
    if (!groups) return Error(fmt::format(kBadCondition, opts.condition));
    auto settings = bench::require_llm(io, kNeedsLlm);
    if (!settings) return CommandResult::exit_code(1);
    const auto tasks = setup_world(opts.seed, opts.tasks);
    io.out << commands::llm_banner(*settings)
           << fmt::format(kSetup, opts.seed, opts.tasks, opts.steps, opts.condition, families_line(tasks))
           << std::flush;
    const int64_t timestamp = clock::now_secs();

    std::array<std::optional<ConditionMetrics>, kGroups.size()> results;
    for (const auto& group : kGroups) {
        if (std::find(groups->begin(), groups->end(), group.condition) == groups->end()) continue;
        io.out << group.banner << std::flush;
        QV_TRY(run, run_group(group.condition, tasks, opts.steps, *settings, io));
        auto written = write_transcripts(group.letter, timestamp, run.transcripts, io);
        if (!written) return written.error();
        io.out << summary(group.condition, run.metrics) << std::flush;
        results[static_cast<size_t>(group.condition)] = run.metrics;
    }

    std::string report = fmt::format(kReportHead, settings->model, num::shortest(kTemperature), opts.seed, timestamp);
    if (const auto& a = results[static_cast<size_t>(BenchCondition::A)]) {
        report += format_group_row("A (no memory)", *a) + failure_line("A", *a);
    }
    if (const auto& b = results[static_cast<size_t>(BenchCondition::B)]) {
        report += format_group_row("B (quorvel)", *b) + failure_line("B", *b);
        report +=
            fmt::format(kBExtras, b->memory_writes, b->searches, rate(b->post_search_fixes, b->post_search_commands),
                        b->post_search_fixes, b->post_search_commands);
    }
    io.out << report << "\n";
    if (const auto& c = results[static_cast<size_t>(BenchCondition::C)]) {
        io.out << fmt::format(kBlockC, c->interventions, c->predictions_evaluated,
                              rate(c->predictions_accurate, c->predictions_evaluated), c->warnings_shown,
                              c->warnings_heeded, c->trap_warnings, c->steps_saved, c->loops_broken, c->memory_writes,
                              rate(c->repeat_hits, c->repeats));
    }
    if (const auto& d = results[static_cast<size_t>(BenchCondition::D)]) {
        io.out << fmt::format(kBlockD, rate(d->predictions_accurate, d->predictions_evaluated), d->predictions_accurate,
                              d->predictions_evaluated, d->trap_warnings, d->warnings_heeded,
                              rate(d->warnings_heeded, d->trap_warnings), d->steps_saved, d->loops_broken, d->solved,
                              d->tasks);
    }
    io.out << std::flush;

    QV_CHECK(bench::create_dirs(std::string(kResultsDir)));
    const std::string path = fmt::format(kReportFile, kResultsDir, timestamp);
    QV_CHECK(bench::write_text_file(path, report));
    io.out << fmt::format(kWritten, path);
    return Status::Ok();
}

}  // namespace qv::cli::bench_agent
