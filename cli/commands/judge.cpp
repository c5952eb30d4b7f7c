#include "cli/commands/judge.h"

#include <fmt/format.h>

#include "cli/commands/agent_option.h"
#include "corelib/extractors/rules.h"
#include "corelib/llm/judges.h"
#include "corelib/maintenance/judge.h"
#include "corelib/session/parser.h"
#include "corelib/util/numbers.h"

namespace qv::cli::commands {

namespace {

constexpr std::string_view kUsage =
    "Usage: quorvel judge <session-dir|session-file> [--agent grok|claude]\n"
    "  Extracts decisions and uses a real LLM to judge causal confidence.\n"
    "\nRequired env:\n"
    "  QUORVEL_LLM_API   (e.g. https://api.deepseek.com/v1)\n"
    "  QUORVEL_LLM_KEY   (or DEEPSEEK_API_KEY)\n"
    "  QUORVEL_LLM_MODEL (default: deepseek-chat)\n";
constexpr std::string_view kFromLine = "Extracting from: {} (agent={})\n";
constexpr std::string_view kExtracted = "Extracted {} edges (rule-based). Now re-judging top entries with LLM...\n\n";
constexpr std::string_view kJudging = "LLM-judging {} highest-confidence decisions:\n\n";
constexpr std::string_view kJudgeFailed = "{}. {} — LLM judge failed: {}\n\n";
constexpr std::string_view kVerdict = "{}. [{}] {}% — {}\n   → {}\n   LLM: {} (\"{}\")\n";
constexpr std::string_view kWroteBack = "   ↳ wrote confidence back to {} edge(s)\n\n";
constexpr std::string_view kWriteBackFailed = "   ↳ write-back failed: {}\n\n";

constexpr int64_t kJudgedEdges = 20;
constexpr std::string_view kJudgeWork = "judge";
constexpr std::string_view kJudgedBy = "llm_inferred";
constexpr std::string_view kNoTaskTag = "?";

}  // namespace

CommandResult cmd_judge(const Words& words, const Io& io) {
    const auto start = misc::start_model_session_command(words, kUsage, io);
    if (!start) return CommandResult::exit_code(1);
    const auto& [option, settings] = *start;
    QV_TRY(run, misc::open_session_run(option, kJudgeWork));
    const auto& [store, parsed] = run;
    io.out << fmt::format(kFromLine, option.path, session::agent_kind_name(option.kind));
    const auto extracted = extractors::extract_from_session_rules(store, parsed);
    io.out << fmt::format(kExtracted, extracted.edges_inserted);

    QV_TRY(edges, strongest_edges(store, kJudgedEdges));
    io.out << fmt::format(kJudging, edges.size());
    size_t n = 0;
    for (const auto& [edge_id, row] : edges) {
        ++n;
        io.out.flush();
        auto verdict = llm::judge_lesson(settings, row.decision, row.outcome);
        if (!verdict.ok()) {
            io.out << fmt::format(kJudgeFailed, n, row.decision, verdict.error().message);
            continue;
        }
        // judge_lesson clamps to [0, 1]: what is printed is what is written.
        io.out << fmt::format(kVerdict, n, row.task_tag.value_or(std::string(kNoTaskTag)),
                              num::percent(verdict->confidence), row.decision, row.outcome,
                              num::shortest(verdict->confidence), verdict->reasoning);
        auto written = write_edge_judgment(store, edge_id, verdict->confidence, kJudgedBy);
        if (!written.ok() && written.error().kind == ErrorKind::Replaced) return written.error();
        io.out << (written.ok() ? fmt::format(kWroteBack, *written)
                                : fmt::format(kWriteBackFailed, written.error().message));
    }
    return Status::Ok();
}

}  // namespace qv::cli::commands
