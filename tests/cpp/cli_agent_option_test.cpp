/*
 * Checks how command words turn into an agent kind and a path, and how that pair turns into the
 * input a session parser reads. The first test runs parse_agent_option over a table and compares
 * kind, path and warning; the second passes its results on through session_input_for and
 * parser_for to a log file on disk.
 */
#include "cli/commands/agent_option.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/cpp/session_fixture.h"
#include "tests/cpp/support/error_text.h"

namespace qv::cli::commands::misc {
namespace {

using session::AgentKind;

TEST(CliAgentOption, KindPathAndWarning) {
    struct Case {
        std::vector<std::string> args;
        AgentKind kind;
        std::string path;
        std::string err;
    };
    // A later --agent replaces an earlier one even when its name is unknown: claude then nope ends
    // at Grok, not at claude. Names match in any case (CODEX), a trailing --agent without a value
    // keeps the default, and the path is the first word that is neither empty nor an option, so
    // "first" beats "second".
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

// The reader the options choose gets the path in the form the option gives,
// whatever the path names.
TEST(CliAgentOption, ChosenReaderAndInputForm) {
    testing_session::TempDir dir;
    const std::string log = (dir.path / "s.log").string();
    testing_session::write_file(
        log,
        R"({"type":"message","message":{"role":"assistant","content":[{"type":"toolCall","id":"a","name":"x"}]}})");
    std::ostringstream err;

    auto kimi = parse_agent_option({"--agent", "openclaw", log}, err);
    auto parsed = session::parser_for(kimi.kind).parse(session_input_for(kimi));
    ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
    EXPECT_EQ(parsed->tool_calls.size(), 1u);

    // Grok takes its path as a directory, so the log that parsed a moment ago now fails for lack
    // of a chat_history.jsonl under it.
    auto fallback = parse_agent_option({"--agent", "claude", "--agent", "nope", log}, err);
    EXPECT_EQ(qv::testing::error_text(session::parser_for(fallback.kind).parse(session_input_for(fallback))),
              "chat_history.jsonl not found in " + log);
    // Both parses share this stream, so the exact match also shows that the openclaw one warned of
    // nothing.
    EXPECT_EQ(err.str(), "Unknown agent nope; falling back to grok\n");
}

}  // namespace
}  // namespace qv::cli::commands::misc
