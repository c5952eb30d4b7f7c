#include "cli/commands/extract.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/commands/agent_option.h"
#include "cli/commands/llm_banner.h"
#include "corelib/extractors/chunk_session_text.h"
#include "corelib/llm/extractor.h"
#include "corelib/maintenance/common.h"
#include "corelib/session/parser.h"
#include "corelib/util/clock.h"

namespace qv::cli::commands::misc {

namespace {

constexpr std::string_view kUsage =
    "Usage: quorvel extract <session-dir|session-file> [--agent grok|claude|kimi|codex]\n"
    "  Extracts causal memories from agent reasoning text using LLM distill.\n"
    "\n"
    "  grok:   session-dir = ~/.grok/sessions/<workspace>/<session-id>/\n"
    "  claude: session-file = ~/.claude/projects/<project>/<session>.jsonl\n"
    "  kimi:   session-file = ~/.openclaw/agents/*/sessions/*.jsonl\n"
    "  codex:  session-file = ~/.codex/sessions/**/*.jsonl\n";
constexpr const char* kDateFormat = "%Y-%m-%d";

constexpr std::string_view kFromLine = "Extracting memories from: {} (agent={})\n";
constexpr std::string_view kCountsLine = "  {} assistant messages, {} tool calls\n";
constexpr std::string_view kNoModel = "No LLM configured. Set DEEPSEEK_API_KEY or QUORVEL_LLM_API + QUORVEL_LLM_KEY\n";
constexpr std::string_view kSelected = "  {} non-trivial messages to distill\n";
constexpr std::string_view kSummary =
    "\n=== Extraction complete ===\n"
    "  Batches distilled:     {}\n"
    "  Facts/preferences:     {}\n"
    "  Causal edges:          {}\n"
    "  Other episodes:        {}\n"
    "  Total memories:        {}\n";
constexpr std::string_view kTotalEdges = "\nTotal causal edges in DB: {}\n";

}  // namespace

CommandResult cmd_extract(const Words& words, const Io& io) {
    const AgentOption option = parse_agent_option(words, io.err);
    if (option.path.empty()) {
        io.err << kUsage;
        return CommandResult::exit_code(1);
    }
    QV_TRY(run, open_session_run(option));
    const auto& [store, parsed] = run;
    io.out << fmt::format(kFromLine, option.path, session::agent_kind_name(option.kind))
           << fmt::format(kCountsLine, parsed.assistant_texts.size(), parsed.tool_calls.size());

    const std::string session_date = clock::format_utc(clock::now_secs(), kDateFormat);
    const auto settings = llm::resolve_llm_settings();
    if (!settings) {
        io.out.flush();
        io.err << kNoModel;
        return CommandResult::exit_code(1);
    }
    io.out << llm_banner(*settings);

    std::vector<std::string_view> messages;
    for (const auto& text : parsed.assistant_texts) {
        if (text.size() >= session::kMinAssistantTextBytes) messages.push_back(text);
    }
    io.out << fmt::format(kSelected, messages.size());

    ExtractCounts counts;
    chunk_session_text(messages, kExtractBatchSize, *settings, session_date, store, counts, {io.out, io.err});
    io.out << fmt::format(kSummary, counts.batches, counts.facts, counts.causal_edges, counts.episodes,
                          counts.facts + counts.causal_edges + counts.episodes);
    QV_TRY(total, commands::count_edges(store));
    io.out << fmt::format(kTotalEdges, total);
    return Status::Ok();
}

}  // namespace qv::cli::commands::misc
