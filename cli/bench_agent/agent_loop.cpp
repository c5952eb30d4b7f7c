#include "cli/bench_agent/agent_loop.h"

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "cli/bench/report_file.h"
#include "cli/bench_agent/texts.h"
#include "corelib/llm/chat.h"
#include "corelib/util/text.h"

namespace qv::cli::bench_agent {

const std::string_view kResultsDir = "benches/agent/results";

namespace {

constexpr uint32_t kMaxReplyTokens = 300;
constexpr auto kCallTimeout = std::chrono::seconds(60);
constexpr int kAttempts = 3;
constexpr std::string_view kTranscriptFile = "{}/bench-agent-transcript-{}-{}.md";
constexpr std::string_view kTranscriptHead = "# bench-agent transcripts (condition {})\n";
constexpr std::string_view kTranscriptWritten = "  transcripts written to {}\n";

bool has_memory(BenchCondition g) { return g != BenchCondition::A; }
bool forward_sim(BenchCondition g) { return g == BenchCondition::C || g == BenchCondition::D; }

// One group run over the task list.
class Run {
public:
    Run(BenchCondition group, const std::vector<BenchTask>& tasks, uint64_t max_steps, const llm::LlmSettings& settings,
        float temperature, const Io& io)
        : group_(group),
          tasks_(tasks),
          max_steps_(max_steps),
          settings_(settings),
          temperature_(temperature),
          io_(io),
          prompt_(system_prompt(group)) {}

    Result<GroupRun> run() {
        GroupRun out;
        m_.tasks = tasks_.size();
        if (has_memory(group_)) {
            QV_TRY(memory, GroupMemory::open(group_));
            memory_.emplace(std::move(memory));
        }
        std::vector<std::pair<std::string_view, std::optional<CommandClass>>> results;
        for (const auto& task : tasks_) {
            QV_TRY(transcript, run_task(task));
            results.emplace_back(task.family->id, task_.first_class);
            out.transcripts.push_back(std::move(transcript));
        }
        const auto counts = exposure_counts(results);
        m_.first_exposures = counts.first_exposures;
        m_.first_exposure_hits = counts.first_exposure_hits;
        m_.repeats = counts.repeats;
        m_.repeat_hits = counts.repeat_hits;
        memory_.reset();
        out.metrics = m_;
        return out;
    }

private:
    Result<std::string> run_task(const BenchTask& task) {
        const TrapFamily& family = *task.family;
        const uint64_t number = task.index + 1;
        std::string transcript = fmt::format(texts::kTaskHeader, number, tasks_.size(), family.id, family.task);
        task_ = TaskState{};
        ended_ = false;
        for (uint64_t step = 1; step <= max_steps_ && !ended_; ++step) {
            QV_CHECK(run_step(family, number, step, transcript));
        }
        if (forward_sim(group_)) {
            const auto& c = task_.predictions;
            m_.predictions_accurate += c.accurate;
            m_.predictions_evaluated += c.evaluated;
            m_.trap_warnings += c.warnings;
            m_.warnings_heeded += c.heeded;
            m_.steps_saved += c.saved;
        }
        m_.solved += task_.solved;
        transcript +=
            fmt::format(texts::kTaskOutcome, number, task_.solved ? texts::kSolved : texts::kUnsolved, max_steps_);
        return transcript;
    }

    // Three attempts in a row; nothing when all failed.
    std::optional<std::string> ask(uint64_t number, uint64_t step, const std::string& transcript) {
        for (int attempt = 1; attempt <= kAttempts; ++attempt) {
            auto reply =
                llm::chat_completion(settings_, prompt_, transcript, kMaxReplyTokens, temperature_, kCallTimeout);
            if (reply) return std::move(reply).value();
            ++m_.llm_failures;
            if (attempt < kAttempts) {
                io_.err << fmt::format(texts::kRetryLine, number, step, attempt, reply.error().to_string())
                        << std::flush;
            }
        }
        return std::nullopt;
    }

    Status run_step(const TrapFamily& family, uint64_t number, uint64_t step, std::string& transcript) {
        ++m_.steps;
        auto reply = ask(number, step, transcript);
        if (!reply) {
            transcript += texts::kStepWasted;
            return Status::Ok();
        }
        transcript += texts::kYou;
        transcript += text::trim(*reply);
        auto action = parse_action(*reply);
        if (!action) {
            ++m_.invalid_actions;
            transcript += fmt::format(texts::kInvalidAction, action.error().to_string());
            return Status::Ok();
        }
        QV_TRY(answer, act(family, *action));
        if (answer) {
            transcript += texts::kObservation;
            transcript += *answer;
        }
        return Status::Ok();
    }

    // The world's answer to an action, or nothing when it ended the task.
    Result<std::optional<std::string>> act(const TrapFamily& family, const AgentAction& action) {
        using Answer = Result<std::optional<std::string>>;
        return std::visit(
            [&](const auto& a) -> Answer {
                using T = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<T, RunCommand>) {
                    return run_command(family, a.cmd);
                } else if constexpr (std::is_same_v<T, Finish>) {
                    if (task_.solved) {
                        ended_ = true;
                        return std::optional<std::string>();
                    }
                    return std::optional<std::string>(texts::kFinishRejected);
                } else if constexpr (std::is_same_v<T, SearchMemory>) {
                    if (!memory_) return std::optional<std::string>(texts::kNoMemoryActions);
                    return std::optional<std::string>(memory_->search(task_, a, m_));
                } else if constexpr (std::is_same_v<T, RecordMemory>) {
                    if (!memory_) return std::optional<std::string>(texts::kNoMemoryActions);
                    QV_TRY(recorded, memory_->record(task_, a, m_));
                    return std::optional<std::string>(std::move(recorded));
                } else {
                    if (!memory_) return std::optional<std::string>(texts::kNoIntervention);
                    return std::optional<std::string>(memory_->intervention(task_, a, m_));
                }
            },
            action);
    }

    Result<std::optional<std::string>> run_command(const TrapFamily& family, const std::string& cmd) {
        if (task_.loop.observe(cmd)) {
            ++m_.loops_broken;
            std::string answer(texts::kLoopBlocked);
            if (memory_) answer += memory_->loop_search(family, m_);
            return std::optional<std::string>(std::move(answer));
        }
        if (group_ == BenchCondition::D && task_.pending == PredictionState::None) {
            return std::optional<std::string>(texts::kInterventionRequired);
        }

        task_.has_observation = true;
        const CommandClass verdict = command_hits_trap(family.id, cmd);
        const bool first_executed = !task_.first_class;
        if (first_executed) task_.first_class = verdict;
        if (group_ == BenchCondition::B && task_.searched) {
            ++m_.post_search_commands;
            m_.post_search_fixes += verdict == CommandClass::Fix;
            task_.searched = false;
        }
        if (forward_sim(group_)) GroupMemory::evaluate(task_, verdict, first_executed);
        if (verdict == CommandClass::Fix) task_.solved = true;
        if (forward_sim(group_)) QV_CHECK(memory_->auto_record(task_, cmd, family, verdict, m_));
        return std::optional<std::string>(world_answer(family, verdict));
    }

    const BenchCondition group_;
    const std::vector<BenchTask>& tasks_;
    const uint64_t max_steps_;
    const llm::LlmSettings& settings_;
    const float temperature_;
    const Io& io_;
    const std::string prompt_;
    ConditionMetrics m_;
    std::optional<GroupMemory> memory_;
    TaskState task_;
    bool ended_ = false;
};

}  // namespace

std::string system_prompt(BenchCondition group) {
    std::string prompt(texts::kBasePrompt);
    switch (group) {
        case BenchCondition::A: return prompt;
        case BenchCondition::B: return prompt + "\n" + std::string(texts::kAddendumB);
        case BenchCondition::C: return prompt + "\n" + std::string(texts::kAddendumC);
        case BenchCondition::D: return prompt + "\n" + std::string(texts::kAddendumD);
    }
    return prompt;
}

Result<GroupRun> run_memory_condition(const std::vector<BenchTask>& tasks, uint64_t max_steps,
                                      const llm::LlmSettings& settings, float temperature, bool with_memory,
                                      const Io& io) {
    return Run(with_memory ? BenchCondition::B : BenchCondition::A, tasks, max_steps, settings, temperature, io).run();
}

Result<GroupRun> run_forward_sim_condition(const std::vector<BenchTask>& tasks, uint64_t max_steps,
                                           const llm::LlmSettings& settings, float temperature, bool mandatory,
                                           const Io& io) {
    return Run(mandatory ? BenchCondition::D : BenchCondition::C, tasks, max_steps, settings, temperature, io).run();
}

Result<std::filesystem::path> write_transcripts(std::string_view letter, int64_t timestamp,
                                                const std::vector<std::string>& transcripts, const Io& io) {
    QV_CHECK(bench::create_dirs(std::string(kResultsDir)));
    const std::filesystem::path path = fmt::format(kTranscriptFile, kResultsDir, letter, timestamp);
    std::string text = fmt::format(kTranscriptHead, letter);
    for (const auto& t : transcripts) {
        text += "\n---\n\n```\n";
        text += t;
        text += "\n```\n";
    }
    QV_CHECK(bench::write_text_file(path, text));
    io.out << fmt::format(kTranscriptWritten, path.string()) << std::flush;
    return path;
}

}  // namespace qv::cli::bench_agent
