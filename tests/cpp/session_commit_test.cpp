// session-commit on database files in temp directories, run through the
// command line's entry; the model is the fake chat endpoint.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/commands/db_path.h"
#include "cli/commands/snapshot/session_commit.h"
#include "corelib/snapshot_repo/state_dir.h"
#include "corelib/snapshot_repo/store_snapshot.h"
#include "corelib/util/clock.h"
#include "corelib/util/text.h"
#include "tests/cpp/cli_run_util.h"
#include "tests/cpp/graph_rows_util.h"
#include "tests/cpp/store_rows_util.h"
#include "tests/cpp/support/error_text.h"
#include "tests/cpp/support/fake_server.h"
#include "tests/cpp/support/scoped_env.h"

namespace {

using namespace qv;
using namespace qv::cli::commands::git;
using nlohmann::json;
using qv::testing::error_text;
using qv::testing_cli::CliRun;
namespace fs = std::filesystem;

// Runs session-commit end to end on a temporary database and compares exit code, both output
// streams and the stored head commit with the expected text. A test seeds lessons with add, writes
// a session log if it needs one, calls run, then reads the head back from the state directory.
// Order matters within a test, because the history persists between runs: lessons are counted
// against the head, so those already committed count as zero the next time. For model summaries a
// fake chat endpoint supplies the reply and records the request. The last two tests call the text
// builders directly, without a store.
const std::string kUsage =
    "Usage: quorvel session-commit [<session-file|dir>] [--agent grok|claude|codex|kimi] [-m <msg>] [--l0-llm] "
    "[--push <remote>] [--db P]";
const std::string kEmptyStore =
    "session-commit: nothing to commit (store is empty \u2014 the first lesson will create the first snapshot)\n";
// One notice serves three situations in the model test: no model settings, no session to
// summarise, and a reply that is blank once trimmed. A failed call has a text of its own.
const std::string kNoLlm =
    "session-commit: --l0-llm requested but no LLM config / no parseable session \u2014 heuristic message\n";

// A Claude Code log: two tool calls, their results, one assistant text.
std::string claude_log() {
    // Parses to two decisions and two events. "build failed" makes the Bash event an error and
    // "ok" makes the Edit event a success; the 120-character text is long enough to be kept and to
    // show up in the model prompt.
    const json lines[] = {
        {{"type", "assistant"},
         {"message",
          {{"content",
            {{{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}, {"input", {{"cmd", "make"}}}},
             {{"type", "tool_use"}, {"id", "t2"}, {"name", "Edit"}, {"input", json::object()}},
             {{"type", "text"}, {"text", std::string(120, 'w')}}}}}}},
        {{"type", "user"},
         {"message",
          {{"content",
            {{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "build failed"}},
             {{"type", "tool_result"}, {"tool_use_id", "t2"}, {"content", "ok"}}}}}}},
    };
    std::string out;
    // dump escapes line breaks inside strings, so each record stays on one line as the log format
    // needs.
    for (const auto& l : lines) out += l.dump() + "\n";
    return out;
}

// Keeps no store open between calls: add closes its store on return, and the head helpers read
// from disk each time, so a check sees what the command left there.
class SessionCommit : public ::testing::Test {
protected:
    void SetUp() override { clock::set_now_for_tests(1'700'000'000); }
    // The test clock is set outside the fixture object, so it has to be put back here or later
    // tests would inherit it.
    void TearDown() override { clock::reset_now(); }

    CliRun run(std::vector<std::string> words) {
        // The valid --db pair comes before the words under test, so a trailing "--db" among them
        // is parsed as a second flag that lacks its value.
        std::vector<std::string> args = {"session-commit", "--db", db().string()};
        args.insert(args.end(), words.begin(), words.end());
        return testing_cli::run_cli(args);
    }
    void add(std::initializer_list<const char*> keys) {
        auto store = cli::open_store(db());
        // ASSERT leaves this helper but not the calling test, which goes on with the lessons
        // missing.
        ASSERT_TRUE(store.ok()) << error_text(store);
        for (const char* k : keys)
            testing_rows::add_decision(*store, k, std::string("chose ") + k, std::string("got ") + k);
    }
    fs::path write_log(const std::string& name, const std::string& text) {
        const fs::path p = dir_.path / name;
        // The temporary stream is closed at the end of this statement, so the log is complete on
        // disk before a command reads it. Binary mode keeps the line ends as given.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    fs::path db() const { return dir_.db(); }
    fs::path state() const { return state_dir(db()); }
    std::optional<std::string> head() const { return read_ref(head_ref_path(state())); }
    std::string head_message() const {
        // Without a head the empty id is looked up, and the failed read is reported as a test
        // failure instead of being dereferenced.
        auto c = read_commit(state(), head().value_or(""));
        EXPECT_TRUE(c.ok()) << error_text(c);
        return c.ok() ? c->meta.message : "";
    }
    // The commit line of `commit` for the current head.
    std::string commit_line(const std::string& message, int edges, int chunks) const {
        // The id comes from the head at the moment of the call, so build the expected line after
        // the run it describes. Each lesson from add accounts for one edge and two chunks: three
        // lessons give "edges +3" and "chunks +6".
        return "commit " + head().value_or("").substr(0, 8) + " \u2014 " + message + "  (\u0394 edges +" +
               std::to_string(edges) + ", meta_edges +0, chunks +" + std::to_string(chunks) + ")\n";
    }

    qv::testing_graph::TempDir dir_;
};

TEST_F(SessionCommit, CountsNewLessonsAgainstTheHead) {
    add({"1", "2", "3"});
    CliRun first = run({});
    ASSERT_EQ(first.code, 0) << first.err;
    // The decisions and events in brackets are taken from a session log, not from the store. With
    // no log they stay 0 even though three decisions were added.
    const std::string m3 = "session (auto): 3 new lesson(s) (0 decisions, 0 events)";
    EXPECT_EQ(first.out, commit_line(m3, 3, 6) + "session-commit: " + m3 + "\n");
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(head_message(), m3);

    // Unchanged store: commit says so, the command still succeeds.
    CliRun again = run({});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out,
              "nothing to commit, working tree clean\n"
              "session-commit: session (auto): 0 new lesson(s) (0 decisions, 0 events)\n");

    // Three of the four lessons are already in the head, so the next message counts 1.
    add({"4"});
    CliRun third = run({});
    ASSERT_EQ(third.code, 0) << third.err;
    EXPECT_TRUE(third.out.ends_with("session-commit: session (auto): 1 new lesson(s) (0 decisions, 0 events)\n"))
        << third.out;
}

// The steps run as commit, push, closing message line. A failed push ends the command before that
// last line but does not undo the commit.
TEST_F(SessionCommit, PushesAfterTheCommitAndKeepsTheCommitWhenThePushFails) {
    add({"1"});
    const std::string remote = (dir_.path / "remote").string();
    CliRun first = run({"--push", remote, "-m", "m1"});
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.out, commit_line("m1", 1, 2) + "pushed 1 commit(s) \u2192 " + remote + "\nsession-commit: m1\n");
    // The remote directory did not exist before the push; its main branch must now name the same
    // commit as the local head.
    EXPECT_EQ(read_ref(fs::path(remote) / "refs" / "heads" / "main"), head());

    CliRun again = run({"--push", remote, "-m", "m2"});
    ASSERT_EQ(again.code, 0) << again.err;
    // With nothing new, the push is still attempted and the message is still echoed, although no
    // commit carries "m2".
    EXPECT_EQ(again.out, "nothing to commit, working tree clean\neverything up-to-date\nsession-commit: m2\n");

    add({"2"});
    const std::string before = head().value_or("");
    CliRun failed = run({"--push", "nowhere", "-m", "m3"});
    EXPECT_EQ(failed.code, 1);
    // The commit line is already printed when the push fails, and the closing "session-commit: m3"
    // is absent.
    EXPECT_EQ(failed.out, commit_line("m3", 1, 2));
    EXPECT_TRUE(failed.err.starts_with("'nowhere' is neither a configured remote")) << failed.err;
    // The head has moved on, so a later push can still deliver this commit.
    EXPECT_NE(head(), before);
    EXPECT_EQ(head_message(), "m3");
}

TEST_F(SessionCommit, EmptyStoreWithoutHistoryWritesNothing) {
    // Even an explicit message does not force a commit when there are neither lessons nor history.
    CliRun r = run({"-m", "ignored"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, kEmptyStore);
    EXPECT_EQ(r.err, "");
    // Not even the state directory may be created, or an untouched store would look as if it had a
    // history.
    EXPECT_FALSE(fs::exists(state()));
}

TEST_F(SessionCommit, WordErrorsAndAnEmptyMessageCommitNothing) {
    add({"1"});
    struct Case {
        std::vector<std::string> words;
        std::string err;
    };
    // Flags must match in full: "--l0" is not taken as short for "--l0-llm", and "--db=x" is not
    // split at the equals sign. After one positional word the next is an extra argument even if it
    // starts with a dash, and the first extra one is named. An empty -m counts as given, so it is
    // an error and not a request for an automatic message, and its error carries no usage text.
    const std::vector<Case> cases = {
        {{"-m"}, "-m requires a message\n" + kUsage},
        {{"--push"}, "--push requires a remote name/path\n" + kUsage},
        {{"--agent"}, "--agent requires a kind\n" + kUsage},
        {{"--l0", "x"}, "unknown flag: --l0\n" + kUsage},
        {{"--db=x"}, "unknown flag: --db=x\n" + kUsage},
        {{"a", "-x", "c"}, "unexpected extra argument: -x\n" + kUsage},
        {{"-m", "", "--l0-llm"}, "empty commit message"},
        {{"--db"}, "--db requires a path\n" + kUsage},
    };
    for (const auto& c : cases) {
        CliRun r = run(c.words);
        EXPECT_EQ(r.code, 1) << c.err;
        EXPECT_EQ(r.out, "") << c.err;
        EXPECT_EQ(r.err, c.err + "\n");
    }
    // Checked once after the loop, this covers all the cases: a commit made by one of them would
    // have left the directory behind.
    EXPECT_FALSE(fs::exists(state()));
}

TEST_F(SessionCommit, SessionLogGivesLabelAndCounts) {
    add({"1"});
    const fs::path log = write_log("run-7.jsonl", claude_log());
    struct Case {
        std::vector<std::string> words;
        std::string warning;
        std::string message;
    };
    const fs::path empty_dir = dir_.path / "sess-dir";
    fs::create_directory(empty_dir);
    // The cases share one store and run in order. The first commits the single lesson, so the
    // other two count 0 new ones. The label is the last path component even when parsing fails,
    // and a trailing slash is dropped from the label but kept in the warning. The agent kind is
    // matched without regard to case.
    const std::vector<Case> cases = {
        // Without --agent (or with an unknown kind) the Grok reader is used, which takes directories only.
        {{log.string()},
         "session-commit: parse warning (GrokParser expects a session directory, got " + log.string() +
             "); committing with fallback message\n",
         "session run-7.jsonl: 1 new lesson(s) (0 decisions, 0 events)"},
        {{"--agent", "CLAUDE", log.string()}, "", "session run-7.jsonl: 0 new lesson(s) (2 decisions, 2 events)"},
        {{"--agent", "nobody", empty_dir.string() + "/"},
         "session-commit: parse warning (chat_history.jsonl not found in " + empty_dir.string() +
             "/); committing with fallback message\n",
         "session sess-dir: 0 new lesson(s) (0 decisions, 0 events)"},
    };
    for (const auto& c : cases) {
        CliRun r = run(c.words);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, c.warning);
        EXPECT_TRUE(r.out.ends_with("session-commit: " + c.message + "\n")) << r.out;
    }
}

TEST_F(SessionCommit, ModelSummaryAndItsFallbacks) {
    add({"1"});
    const fs::path log = write_log("s.jsonl", claude_log());
    // The fallback message expected when the log parses but the model gives nothing usable. The 1
    // holds for each case because the loop adds one lesson after each commit.
    const std::string heuristic = "session s.jsonl: 1 new lesson(s) (2 decisions, 2 events)";
    qv::testing::FakeServer fake;
    struct Case {
        const char* name;
        json script;  // null: no model settings
        std::vector<std::string> words;
        std::string err;
        std::string message;
        size_t model_calls;
    };
    // A usable reply is folded to one line, "a\n  b" becoming "a b", and cut at 256 characters. A
    // blank reply costs a call and still ends in the heuristic message. Without a session, with
    // -m, or without settings the endpoint must not be called at all, hence the 0 in the last
    // column.
    const std::vector<Case> cases = {
        {"reply on lines",
         {{"path", "chat"}, {"content", "a\n  b"}},
         {"--l0-llm", "--agent", "claude", log.string()},
         "session-commit: L0 via LLM\n",
         "a b",
         1},
        {"long reply cut",
         {{"path", "chat"}, {"content", std::string(300, 'x')}},
         {"--l0-llm", "--agent", "claude", log.string()},
         "session-commit: L0 via LLM\n",
         std::string(256, 'x'),
         1},
        {"blank reply",
         {{"path", "chat"}, {"content", " \n "}},
         {"--l0-llm", "--agent", "claude", log.string()},
         kNoLlm,
         heuristic,
         1},
        {"failed call",
         {{"path", "chat"}, {"status", 500}},
         {"--l0-llm", "--agent", "claude", log.string()},
         "session-commit: LLM L0 failed (LLM API returned status 500 Internal Server Error); heuristic message\n",
         heuristic,
         1},
        {"no session",
         {{"path", "chat"}, {"content", "unused"}},
         {"--l0-llm"},
         kNoLlm,
         "session (auto): 1 new lesson(s) (0 decisions, 0 events)",
         0},
        {"-m wins",
         {{"path", "chat"}, {"content", "unused"}},
         {"--l0-llm", "-m", "mine", "--agent", "claude", log.string()},
         "",
         "mine",
         0},
        {"no settings", nullptr, {"--l0-llm", "--agent", "claude", log.string()}, kNoLlm, heuristic, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case, so the endpoint and key set for one case do not reach "no
        // settings".
        qv::testing::IsolatedSettings settings;
        if (!c.script.is_null()) {
            settings.set("QUORVEL_LLM_API", fake.base_url());
            settings.set("QUORVEL_LLM_KEY", "sk-test");
            fake.script(c.script);
        }
        CliRun r = run(c.words);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(r.out.ends_with("session-commit: " + c.message + "\n")) << r.out;
        // The stored message must equal the printed one, which also proves that this case made a
        // commit of its own.
        EXPECT_EQ(head_message(), c.message);
        const json requests = fake.requests();
        EXPECT_EQ(requests.size(), c.model_calls);
        if (c.model_calls == 1) {
            const json body = json::parse(requests[0]["body"].get<std::string>());
            EXPECT_EQ(body["max_tokens"], 70);
            EXPECT_EQ(body["temperature"], 0.2);
            EXPECT_EQ(body["messages"][0]["content"].get<std::string>().size(), 147u);
            // The parts come in a fixed order: decisions, then events, then assistant texts. The
            // last activity line ends in its own line break, so three breaks stand before the
            // closing request.
            EXPECT_EQ(body["messages"][1]["content"],
                      "Session: s.jsonl\n\nSession activity:\n"
                      "decision: Bash\ndecision: Edit\nevent: Bash \u2192 error\nevent: Edit \u2192 success\n"
                      "assistant: " +
                          std::string(120, 'w') + "\n\n\nOne-line summary:");
        }
        // Requests are counted per case, so the record must not carry over to the next one.
        fake.reset();
        add({c.name});  // something new for the next commit
    }
}

TEST(SessionActivity, StopsOnceItPassesItsBound) {
    session::ParsedSession s;
    // 5000 calls are far more than the bound admits. Each 200-character name is cut to 160, which
    // gives 10 + 160 + 1 = 171 characters a line; 17 lines make 2907 and 18 make 3078.
    for (int i = 0; i < 5000; ++i) s.tool_calls.push_back({"id", std::string(200, 'n'), ""});
    s.tool_steps.push_back({"Bash", "success", std::nullopt});
    s.assistant_texts.push_back(std::string(150, 'a'));
    const std::string a = session_activity(s);
    const std::string line = "decision: " + std::string(160, 'n') + "\n";
    // Lines of 171 characters: the 18th crosses 3000 and is the last.
    EXPECT_EQ(a.size(), 18 * line.size());
    EXPECT_TRUE(a.ends_with(line));
    // Steps and texts follow the decisions, so nothing of them is left once the decisions have
    // used up the bound.
    EXPECT_EQ(a.find("event:"), std::string::npos);

    session::ParsedSession small;
    small.tool_steps.push_back({std::string(90, 't'), std::string(90, 'o'), std::nullopt});
    // The two-byte first letter shows that the cut counts characters, not bytes: it and 199 more
    // letters make 200.
    small.assistant_texts.push_back("\u00e9" + std::string(250, 'a'));
    EXPECT_EQ(session_activity(small), "event: " + std::string(80, 't') + " \u2192 " + std::string(80, 'o') +
                                           "\nassistant: \u00e9" + std::string(199, 'a') + "\n");
}

TEST(SessionCommitMessage, CutsToItsLength) {
    EXPECT_EQ(session_commit_message("x", 1, 2, 3), "session x: 1 new lesson(s) (2 decisions, 3 events)");
    // The label alone is longer than the limit, so the counts after it are cut away as well.
    EXPECT_EQ(text::char_count(session_commit_message(std::string(300, 'e'), 0, 0, 0)), 256u);
    // Text of nothing but white space gives no summary, which lets a caller tell it from a real
    // line and fall back.
    EXPECT_EQ(summary_line("  \t\n"), std::nullopt);
    EXPECT_EQ(summary_line(" one\n\n two\tthree "), "one two three");
}

}  // namespace
