#include "cli/commands/reasoning.h"

#include <fmt/format.h>

#include "cli/commands/agent_option.h"
#include "cli/commands/maintenance_options.h"
#include "corelib/extractors/reasoning.h"
#include "corelib/maintenance/common.h"
#include "corelib/session/parser.h"

namespace qv::cli::commands {

namespace {

constexpr std::string_view kUsage =
    "Usage: quorvel reasoning <session-dir|session-file> [max_messages] [--agent grok|claude]\n"
    "  Extracts high-value decisions from assistant reasoning text using LLM.\n"
    "  This is the v0.4 feature — captures decisions that tool_call extraction misses.\n";
constexpr std::string_view kFromLine = "Extracting reasoning-level decisions from: {} (agent={})\n";
constexpr std::string_view kMaxLine = "Max messages to scan: {}\n\n";
constexpr std::string_view kSummary =
    "\n=== Reasoning extraction complete ===\n"
    "  Messages scanned:        {}\n"
    "  Messages with decisions: {}\n"
    "  Decisions extracted:     {}\n"
    "  Edges inserted:          {}\n"
    "  LLM calls:               {}\n"
    "  LLM errors:              {}\n";
constexpr std::string_view kTotalEdges = "\nTotal causal edges: {}\n";

}  // namespace

uint64_t reasoning_message_limit(const Words& words) {
    for (const auto& w : words) {
        if (auto n = parse_limit(w)) return *n;
    }
    return kDefaultReasoningMessages;
}

CommandResult cmd_reasoning(const Words& words, const Io& io) {
    const auto start = misc::start_model_session_command(words, kUsage, io);
    if (!start) return CommandResult::exit_code(1);
    const auto& [option, settings] = *start;
    const uint64_t max_messages = reasoning_message_limit(words);
    QV_TRY(run, misc::open_session_run(option));
    const auto& [store, parsed] = run;
    io.out << fmt::format(kFromLine, option.path, session::agent_kind_name(option.kind))
           << fmt::format(kMaxLine, max_messages);
    io.out.flush();

    const auto stats = extractors::extract_decisions(store, parsed, settings, max_messages);
    io.out << fmt::format(kSummary, stats.messages_scanned, stats.messages_with_decisions, stats.decisions_extracted,
                          stats.edges_inserted, stats.llm_calls, stats.llm_errors);
    QV_TRY(total, commands::count_edges(store));
    io.out << fmt::format(kTotalEdges, total);
    return Status::Ok();
}

}  // namespace qv::cli::commands
