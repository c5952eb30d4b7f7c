#include "corelib/session/parser.h"

#include <utility>

#include "corelib/session/claude.h"
#include "corelib/session/codex.h"
#include "corelib/session/grok.h"
#include "corelib/session/kimi.h"
#include "corelib/util/text.h"

namespace qv::session {

namespace {

const GrokParser kGrok;
const ClaudeParser kClaude;
const KimiParser kKimi;
const CodexParser kCodex;

// Indexed by AgentKind.
const std::array<const SessionParser*, 4> kReaders = {&kGrok, &kClaude, &kKimi, &kCodex};

constexpr std::pair<std::string_view, AgentKind> kNames[] = {
    {"grok", AgentKind::Grok},
    {"grok-build", AgentKind::Grok},
    {"claude", AgentKind::ClaudeCode},
    {"claude-code", AgentKind::ClaudeCode},
    {"claude_code", AgentKind::ClaudeCode},
    {"kimi", AgentKind::Kimi},
    {"kimi-claw", AgentKind::Kimi},
    {"openclaw", AgentKind::Kimi},
    {"codex", AgentKind::Codex},
    {"openai-codex", AgentKind::Codex},
    {"codex-cli", AgentKind::Codex},
};

// Indexed by AgentKind.
constexpr std::array<std::string_view, 4> kDisplayNames = {"Grok", "ClaudeCode", "Kimi", "Codex"};

}  // namespace

const SessionParser& parser_for(AgentKind kind) { return *kReaders[static_cast<size_t>(kind)]; }

std::string_view agent_kind_name(AgentKind kind) { return kDisplayNames[static_cast<size_t>(kind)]; }

std::optional<AgentKind> parse_agent_kind(std::string_view name) {
    if (name.empty()) return std::nullopt;
    const std::string lower = text::ascii_lower(name);
    for (const auto& [n, kind] : kNames)
        if (n == lower) return kind;
    return std::nullopt;
}

}  // namespace qv::session
