/*
 * Commits the store at the end of an agent session and can push it afterwards. The words become a
 * struct, the session log is read if one was named, and the store is then tested for anything to
 * commit. The message comes from -m, else from a model when asked for, else from counts. The
 * commit and the push are made by calling cmd_commit and cmd_push with built word lists, so their
 * rules and printed lines apply here as well.
 */
#include "cli/commands/snapshot/session_commit.h"

#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "cli/commands/db_path.h"
#include "cli/commands/shared.h"
#include "cli/commands/snapshot/commands.h"
#include "cli/commands/snapshot/words.h"

namespace qv::cli::commands::git {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage =
    "Usage: quorvel session-commit [<session-file|dir>] [--agent grok|claude|codex|kimi] [-m <msg>] [--l0-llm] "
    "[--push <remote>] [--db P]";
// The label used in the message when no session word was given.
constexpr std::string_view kAutoSession = "(auto)";
constexpr std::string_view kMsgParseWarning = "session-commit: parse warning ({}); committing with fallback message\n";
constexpr std::string_view kMsgViaLlm = "session-commit: L0 via LLM\n";
constexpr std::string_view kMsgLlmFailed = "session-commit: LLM L0 failed ({}); heuristic message\n";
constexpr std::string_view kMsgNoLlm =
    "session-commit: --l0-llm requested but no LLM config / no parseable session \u2014 heuristic message\n";
constexpr std::string_view kMsgEmptyStore =
    "session-commit: nothing to commit (store is empty \u2014 the first lesson will create the first snapshot)\n";

// An empty optional means the word was not given. That matters for message: only an absent one
// lets the model or the counts supply the text.
struct SessionCommitArgs {
    std::optional<std::string> session;
    std::optional<std::string> agent;
    std::optional<std::string> message;
    std::optional<std::string> push;
    std::optional<std::string> db;
    bool l0_llm = false;
};

Error usage_error(std::string_view what) { return Error(fmt::format("{}\n{}", what, kUsage)); }

Result<SessionCommitArgs> parse_args(const Words& words) {
    SessionCommitArgs a;
    std::vector<std::string> positional;
    // Each option that takes a value: where it goes and what a missing one says.
    const auto value_of = [&](size_t& i, std::optional<std::string>& slot, std::string_view missing) -> Status {
        // The step leaves i on the value, so the caller's loop goes on with the word after it. For
        // `--agent claude --push origin`, i moves from 0 to 1 here and the loop resumes at 2.
        if (++i == words.size()) return usage_error(missing);
        slot = words[i];
        return Status::Ok();
    };
    for (size_t i = 0; i < words.size(); ++i) {
        QV_TRY(is_db, read_db_option(words, i, a.db, kUsage));
        if (is_db) continue;
        const std::string& w = words[i];
        if (w == "-m" || w == "--message") {
            QV_CHECK(value_of(i, a.message, "-m requires a message"));
            // Tested while parsing, so a message that is not UTF-8 fails before the session log or
            // the store is read.
            QV_CHECK(require_utf8_word(kMessageWord, *a.message));
        } else if (w == "--push") {
            QV_CHECK(value_of(i, a.push, "--push requires a remote name/path"));
        } else if (w == "--agent") {
            QV_CHECK(value_of(i, a.agent, "--agent requires a kind"));
        } else if (w == "--l0-llm") {
            a.l0_llm = true;
        } else if (looks_like_flag(w)) {
            return unknown_flag(w, kUsage);
        } else {
            positional.push_back(w);
        }
    }
    // The positionals are counted only after the whole loop, so an unknown flag anywhere is
    // reported ahead of an extra argument.
    if (positional.size() > 1) return usage_error(fmt::format("unexpected extra argument: {}", positional[1]));
    if (!positional.empty()) a.session = positional[0];
    return a;
}

// Turns the result of a command into a Status, so that run can pass on an error from cmd_commit or
// cmd_push with QV_CHECK.
Status status_of(const CommandResult& r) {
    if (r.error()) return *r.error();
    return Status::Ok();
}

// The session log, or none after a warning on standard error.
std::optional<session::ParsedSession> read_session(const std::string& path, const std::optional<std::string>& agent,
                                                   const Io& io) {
    auto parsed = read_session_log(path, agent);
    if (!parsed.ok()) {
        // The warning goes to standard error and the result is empty; run then goes on with zero
        // tool calls and steps in the fallback message.
        io.err << fmt::format(kMsgParseWarning, parsed.error().message);
        return std::nullopt;
    }
    return std::move(parsed).value();
}

// The model's summary line, or none; either way a notice on standard error.
std::optional<std::string> summary_message(std::string_view label, const std::optional<session::ParsedSession>& parsed,
                                           const Io& io) {
    ModelSummary summary = model_summary(label, parsed);
    switch (summary.outcome) {
        case ModelSummary::Outcome::Failed: io.err << fmt::format(kMsgLlmFailed, summary.error); break;
        case ModelSummary::Outcome::Summarized: io.err << kMsgViaLlm; break;
        // Having no model and getting a blank line back share one notice, since both lead to the
        // message from counts.
        case ModelSummary::Outcome::NoModel:
        case ModelSummary::Outcome::Blank: io.err << kMsgNoLlm; break;
    }
    return std::move(summary.line);
}

// The order matters: the store's state is settled before a message is chosen, so an empty store
// never costs a model call, and the push comes after the commit it is meant to send.
Status run(const SessionCommitArgs& a, const Io& io) {
    const fs::path db = db_path_or_default(a.db);
    std::string label(kAutoSession);
    std::optional<session::ParsedSession> parsed;
    if (a.session) {
        label = session_label(*a.session);
        parsed = read_session(*a.session, a.agent, io);
    }
    // A hook's first run may come before anything was recorded.
    QV_CHECK(ensure_parent_dir(db));
    QV_TRY(state, session_store_state(db));
    // Ends with Ok, so a hook on an empty store does not fail. A requested push is skipped too.
    if (state.nothing_to_commit) {
        io.out << kMsgEmptyStore;
        return Status::Ok();
    }
    std::optional<std::string> message = a.message;
    // A message given with -m wins, and the model is then not asked even with --l0-llm.
    if (!message && a.l0_llm) message = summary_message(label, parsed, io);
    // Reached without -m when no model was asked for or it gave no line. A session that was not
    // read counts as 0 tool calls and 0 steps.
    if (!message) {
        message = session_commit_message(label, state.new_lessons, parsed ? parsed->tool_calls.size() : 0,
                                         parsed ? parsed->tool_steps.size() : 0);
    }
    // Stops only a message of no length. One made of blanks passes here and is refused by
    // cmd_commit after its trim.
    if (message->empty()) return Error("empty commit message");

    // The words keep the path's bytes: a replaced byte would name another file.
    QV_CHECK(status_of(cmd_commit({"-m", *message, "--db", db.string()}, io)));
    // cmd_commit also succeeds when the store is unchanged, so the push still runs then and can
    // send commits made earlier.
    if (a.push) QV_CHECK(status_of(cmd_push({*a.push, "--db", db.string()}, io)));
    io.out << fmt::format("session-commit: {}\n", *message);
    return Status::Ok();
}

}  // namespace

CommandResult cmd_session_commit(const Words& words, const Io& io) {
    auto args = parse_args(words);
    if (!args.ok()) return args.error();
    return run(*args, io);
}

}  // namespace qv::cli::commands::git
