// The reading rules all four session readers share, run as one table of log
// files against each reader.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corelib/session/claude.h"
#include "corelib/session/codex.h"
#include "corelib/session/grok.h"
#include "corelib/session/kimi.h"
#include "corelib/session/log_lines.h"
#include "corelib/util/json.h"
#include "tests/cpp/session_fixture.h"
#include "tests/cpp/support/error_text.h"

namespace qv::session {
namespace {

using nlohmann::json;
using testing_session::parse_log;
using testing_session::TempDir;
using testing_session::write_log;

// How one agent writes an assistant text: as an object line, in the array
// form of its records, and with a record member given twice.
struct Format {
    const char* name;
    AgentKind kind;
    // Each function takes the plain text and returns one record without a line end, so the cases
    // choose the separators themselves: CRLF, a line feed or nothing.
    std::function<std::string(const std::string&)> line, array_line, duplicate_line;
};

// Yields the text as a quoted, escaped JSON string ready to splice into a record. dump() throws on
// invalid UTF-8 and leaves valid multi-byte characters as raw bytes, so a test that wants broken
// bytes has to add or cut them after the line is built.
std::string q(const std::string& text) { return json(text).dump(); }

const std::vector<Format>& formats() {
    // Built on the first call and kept for the whole run, so references to its entries stay valid.
    // In the format strings below a doubled brace prints one brace; a single pair is where the
    // quoted text goes.
    static const std::vector<Format> f = {
        {"grok", AgentKind::Grok,
         [](const std::string& t) { return fmt::format(R"({{"type":"assistant","content":{}}})", q(t)); },
         [](const std::string& t) { return fmt::format(R"(["assistant",{}])", q(t)); },
         [](const std::string& t) {
             // Both copies hold the same text, so a reader that kept either one would return it
             // and fail the case, which wants the whole line dropped.
             return fmt::format(R"({{"type":"assistant","content":{0},"content":{0}}})", q(t));
         }},
        {"claude", AgentKind::ClaudeCode,
         [](const std::string& t) { return fmt::format(R"({{"type":"assistant","message":{{"content":{}}}}})", q(t)); },
         [](const std::string& t) { return fmt::format(R"(["assistant",[{}]])", q(t)); },
         [](const std::string& t) {
             return fmt::format(R"({{"type":"assistant","type":"assistant","message":{{"content":{}}}}})", q(t));
         }},
        {"kimi", AgentKind::Kimi,
         [](const std::string& t) {
             return fmt::format(R"({{"type":"message","message":{{"role":"assistant","content":{}}}}})", q(t));
         },
         [](const std::string& t) { return fmt::format(R"(["message",["assistant",{}],"2025-01-01"])", q(t)); },
         [](const std::string& t) {
             // The repeated member is role inside the nested message, so looking for repeats only
             // at the top level of the record would miss it.
             return fmt::format(
                 R"({{"type":"message","message":{{"role":"assistant","role":"assistant","content":{}}}}})", q(t));
         }},
        {"codex", AgentKind::Codex,
         [](const std::string& t) {
             return fmt::format(
                 R"({{"type":"response_item","payload":{{"type":"message","role":"assistant","content":{}}}}})", q(t));
         },
         [](const std::string& t) {
             // In the array form the content is the seventh element of the inner array, after the
             // type, the role and four nulls.
             return fmt::format(R"(["response_item",["message","assistant",null,null,null,null,{}]])", q(t));
         },
         [](const std::string& t) {
             // The second content is a single byte, below the 100-byte minimum. A reader that kept
             // the first copy would show up here by returning the text.
             return fmt::format(
                 R"({{"type":"response_item","payload":{{"type":"message","role":"assistant","content":{},"content":"x"}}}})",
                 q(t));
         }},
    };
    return f;
}

// Assistant texts of at least 100 bytes, told apart by their first word.
std::string text(const std::string& tag, size_t bytes = 120) { return tag + std::string(bytes - tag.size(), '.'); }

// One reader per instance, so the four tables run side by side.
class SessionRulesTable : public ::testing::TestWithParam<size_t> {};

// Every case renders its log in the format of the reader under test, parses it, and compares the
// whole list of assistant texts, order included.
TEST_P(SessionRulesTable, SharedReadingRules) {
    const Format& f = formats()[GetParam()];
    // Both are 120 bytes, for example "alpha" and 115 dots, which clears the 100-byte minimum. The
    // tag must not be longer than the requested size, or the unsigned subtraction in text() wraps
    // around.
    const std::string a = text("alpha"), b = text("beta");
    // Unicode counts this as white space but JSON does not. A line of nothing else is therefore
    // blank, while the same character after a JSON value makes that line malformed.
    const std::string ideo = "\xE3\x80\x80";  // U+3000 IDEOGRAPHIC SPACE
    std::string forty_cjk;
    // A minimum counted in characters would see 40 and drop this text; counted in bytes it is 120
    // and stays.
    for (int i = 0; i < 40; ++i) forty_cjk += "\xE6\xBC\xA2";  // 40 three-byte characters, 120 bytes
    // 20u << 20 is 20,971,520 bytes, so one record alone passes 20 MB.
    const std::string big = text("big", 20u << 20);

    struct Case {
        const char* what;
        std::function<std::string(const Format&)> log;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"CRLF line ends", [&](const Format& f) { return f.line(a) + "\r\n" + f.line(b) + "\r\n"; }, {a, b}},
        {"no final line feed", [&](const Format& f) { return f.line(a) + "\n" + f.line(b); }, {a, b}},
        {"blank lines of tabs, spaces, ideographic spaces",
         [&](const Format& f) { return "\t\t\n \n" + ideo + ideo + "\n\x0B\x0C\n" + f.line(a) + "\n"; },
         {a}},
        {"JSON line then an ideographic space",
         [&](const Format& f) { return f.line(a) + ideo + "\n" + f.line(b) + "\n"; },
         {b}},
        {"JSON white space around a value", [&](const Format& f) { return " \t" + f.line(a) + " \r\n"; }, {a}},
        {"99 bytes dropped, 100 kept",
         [&](const Format& f) { return f.line(text("short", 99)) + "\n" + f.line(text("exact", 100)) + "\n"; },
         {text("exact", 100)}},
        {"40 three-byte characters kept", [&](const Format& f) { return f.line(forty_cjk) + "\n"; }, {forty_cjk}},
        {"a record member given twice", [&](const Format& f) { return f.duplicate_line(a) + "\n" + f.line(b); }, {b}},
        {"array form", [&](const Format& f) { return f.array_line(a) + "\n"; }, {a}},
        {"a byte-order mark loses the first line",
         [&](const Format& f) { return "\xEF\xBB\xBF" + f.line(a) + "\n" + f.line(b) + "\n"; },
         {b}},
        {"last line cut mid-character",
         [&](const Format& f) {
             // Everything before the text is ASCII in all four formats, so the first E6 byte found
             // is the start of the three-byte character.
             std::string cut = f.line("\xE6\xBC\xA2" + b);
             // Keeps E6 BC and drops the final A2: the log ends inside a character with no line
             // feed, as an unfinished write would leave it. The complete line before it must still
             // be returned.
             return f.line(a) + "\n" + cut.substr(0, cut.find('\xE6') + 2);
         },
         {a}},
        {"malformed lines skipped",
         [&](const Format& f) { return "{\n[1,2\nnull\n\"x\"\n" + f.line(a) + " x\n" + f.line(b); },
         {b}},
        {"a 20 MB line", [&](const Format& f) { return f.line(big) + "\n"; }, {big}},
        {"empty file", [&](const Format&) { return std::string(); }, {}},
    };
    for (const auto& c : cases) {
        auto got = parse_log(f.kind, c.log(f));
        // A failure prints the reader, the case and the number of texts rather than the texts
        // themselves, one of which is 20 MB.
        EXPECT_TRUE(got.assistant_texts == c.want)
            << f.name << ": " << c.what << " gave " << got.assistant_texts.size() << " texts";
    }
}

// The range excludes its end, giving indexes 0 to 3 into formats(). A fifth format needs a higher
// end here, or this table never runs on it. The names become part of the test names, so they must
// be unique and free of spaces and hyphens.
INSTANTIATE_TEST_SUITE_P(EveryReader, SessionRulesTable, ::testing::Range<size_t>(0, 4),
                         [](const auto& info) { return std::string(formats()[info.param].name); });

TEST(SessionRules, InvalidUtf8BeforeTheLastLineFailsTheRead) {
    for (const auto& f : formats()) {
        TempDir dir;
        // FF and FE occur nowhere in valid UTF-8. With a complete line after them they cannot be a
        // write cut short, so the whole read fails, unlike a line of malformed JSON, which is
        // skipped.
        const std::string log = f.line(text("alpha")) + "\n\xFF\xFE\n" + f.line(text("beta")) + "\n";
        auto r = parser_for(f.kind).parse(write_log(dir, f.kind, log));
        // The next line reads the error, which exists only when the parse failed, so the test has
        // to stop here otherwise.
        ASSERT_FALSE(r.ok()) << f.name;
        // Only the start of the message is matched, because the byte offset depends on how long
        // each format's first line is.
        EXPECT_NE(r.error().to_string().find("invalid UTF-8 at byte"), std::string::npos) << r.error().to_string();
        // A cut that is not the start of a character is no truncated write either.
        auto bad_tail = parser_for(f.kind).parse(write_log(dir, f.kind, f.line(text("alpha")) + "\n\x80"));
        EXPECT_FALSE(bad_tail.ok()) << f.name;
    }
}

TEST(SessionRules, RefusalsAndMissingLogs) {
    TempDir dir;
    const std::string d = dir.path.string();
    const std::string missing = (dir.path / "none.jsonl").string();
    struct Case {
        AgentKind kind;
        SessionInput input;
        std::string want;
    };
    // The first row names a file that is never created, yet wants the complaint about the kind of
    // input: that check comes before any look for the log.
    const Case cases[] = {
        {AgentKind::Grok, SessionInput::file(dir.path / "x.jsonl"),
         "GrokParser expects a session directory, got " + (dir.path / "x.jsonl").string()},
        {AgentKind::ClaudeCode, SessionInput::directory(dir.path), "ClaudeParser expects a .jsonl file, got " + d},
        {AgentKind::Kimi, SessionInput::directory(dir.path), "KimiParser expects a .jsonl file, got " + d},
        {AgentKind::Codex, SessionInput::directory(dir.path), "CodexParser expects a .jsonl file, got " + d},
        {AgentKind::Grok, SessionInput::directory(dir.path), "chat_history.jsonl not found in " + d},
        {AgentKind::Grok, SessionInput::directory(missing), "chat_history.jsonl not found in " + missing},
        {AgentKind::ClaudeCode, SessionInput::file(missing), "Session file not found: " + missing},
        {AgentKind::Kimi, SessionInput::file(missing), "Session file not found: " + missing},
        {AgentKind::Codex, SessionInput::file(missing), "Session file not found: " + missing},
    };
    // The directory now holds an event log but no chat history, and the Grok rows still want the
    // missing chat history reported.
    testing_session::write_file(dir.path / "events.jsonl",
                                R"({"type":"tool_completed","tool_name":"x","outcome":"ok"})");
    for (const auto& c : cases) {
        auto r = parser_for(c.kind).parse(c.input);
        EXPECT_EQ(qv::testing::error_text(r), c.want);
    }
    // A name with a NUL byte must not reach the file named by its first part.
    testing_session::write_file(dir.path / "log", "{}");
    // The NUL is appended as a one-character string because a C string literal would end at it.
    // The wanted message below carries the full name, NUL and "x" included.
    const std::string nul = (dir.path / "log").string() + std::string(1, '\0') + "x";
    EXPECT_EQ(qv::testing::error_text(parser_for(AgentKind::Codex).parse(SessionInput::file(nul))),
              "Session file not found: " + nul);
    // A directory handed to a file reader passes the metadata test and fails at the read.
    auto r = parser_for(AgentKind::ClaudeCode).parse(SessionInput::file(dir.path));
    // The ending is the system's own text for the error of reading a directory.
    EXPECT_EQ(qv::testing::error_text(r), "cannot read " + d + ": Is a directory");
}

TEST(SessionRules, AgentNames) {
    // Letter case is ignored, and an underscore serves as well as a hyphen in "Claude_Code".
    // Nothing is trimmed and a space is no separator, so " grok" and "claude code" name no agent.
    const std::pair<const char*, std::optional<AgentKind>> cases[] = {
        {"grok", AgentKind::Grok},
        {"GROK", AgentKind::Grok},
        {"grok-build", AgentKind::Grok},
        {"Claude_Code", AgentKind::ClaudeCode},
        {"claude", AgentKind::ClaudeCode},
        {"claude-code", AgentKind::ClaudeCode},
        {"kimi", AgentKind::Kimi},
        {"kimi-claw", AgentKind::Kimi},
        {"OpenClaw", AgentKind::Kimi},
        {"codex", AgentKind::Codex},
        {"openai-codex", AgentKind::Codex},
        {"codex-cli", AgentKind::Codex},
        {" grok", std::nullopt},
        {"claude code", std::nullopt},
        {"", std::nullopt},
        {"gpt", std::nullopt},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(parse_agent_kind(name), want) << name;
}

}  // namespace
}  // namespace qv::session
