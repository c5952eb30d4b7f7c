#include "cli/commands/agent_option.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qv::cli {
namespace {

using session::AgentKind;

TEST(CliAgentOption, KindPathAndWarning) {
    struct Case {
        std::vector<std::string> args;
        AgentKind kind;
        std::string path;
        std::string err;
    };
    const Case cases[] = {
        {{}, AgentKind::Grok, "", ""},
        {{"--agent", "openclaw", "log.jsonl"}, AgentKind::Kimi, "log.jsonl", ""},
        {{"--agent", "bogus", "d"}, AgentKind::Grok, "d", "Unknown agent bogus; falling back to grok\n"},
        {{"--agent", "claude", "--agent", "nope", "f.jsonl"},
         AgentKind::Grok,
         "f.jsonl",
         "Unknown agent nope; falling back to grok\n"},
        {{"first", "second", "--agent", "CODEX"}, AgentKind::Codex, "first", ""},
        {{"p", "--agent"}, AgentKind::Grok, "p", ""},
        {{"", "-x", "--db", "p"}, AgentKind::Grok, "p", ""},
    };
    for (const auto& c : cases) {
        std::ostringstream err;
        auto got = parse_agent_option(c.args, err);
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.path, c.path);
        EXPECT_EQ(err.str(), c.err);
    }
    EXPECT_EQ(session_input_for({AgentKind::Grok, "d"}).form, session::SessionInput::Form::Directory);
    EXPECT_EQ(session_input_for({AgentKind::Kimi, "d"}).form, session::SessionInput::Form::File);
}

}  // namespace
}  // namespace qv::cli
