#include "cli/commands/git/session_commit.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "cli/commands/db_path.h"
#include "cli/commands/git/commands.h"
#include "cli/commands/git/state_dir.h"
#include "cli/commands/git/words.h"
#include "corelib/llm/chat.h"
#include "corelib/llm/settings.h"
#include "corelib/session/parser.h"
#include "corelib/util/text.h"

namespace qv::cli::commands::git {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage =
    "Usage: quorvel session-commit [<session-file|dir>] [--agent grok|claude|codex|kimi] [-m <msg>] [--l0-llm] "
    "[--push <remote>] [--db P]";
constexpr std::string_view kAutoSession = "(auto)";
constexpr std::string_view kEdgeRecordMark = "\"type\":\"edge\"";
constexpr size_t kMessageChars = 256;
constexpr size_t kDecisionChars = 160;
constexpr size_t kEventChars = 80;
constexpr size_t kAssistantChars = 200;
constexpr size_t kActivityChars = 3000;

constexpr std::string_view kSummarySystem =
    "You summarize an AI agent session into exactly ONE plain-text line (no quotes, no markdown, no emoji, "
    "\u2264 256 characters). Output only the summary.";
constexpr uint32_t kSummaryMaxTokens = 70;
constexpr float kSummaryTemperature = 0.2f;

constexpr std::string_view kMsgParseWarning = "session-commit: parse warning ({}); committing with fallback message\n";
constexpr std::string_view kMsgViaLlm = "session-commit: L0 via LLM\n";
constexpr std::string_view kMsgLlmFailed = "session-commit: LLM L0 failed ({}); heuristic message\n";
constexpr std::string_view kMsgNoLlm =
    "session-commit: --l0-llm requested but no LLM config / no parseable session \u2014 heuristic message\n";
constexpr std::string_view kMsgEmptyStore =
    "session-commit: nothing to commit (store is empty \u2014 the first lesson will create the first snapshot)\n";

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
        if (++i == words.size()) return usage_error(missing);
        slot = words[i];
        return Status::Ok();
    };
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "-m" || w == "--message") {
            QV_CHECK(value_of(i, a.message, "-m requires a message"));
        } else if (w == "--db") {
            QV_CHECK(value_of(i, a.db, "--db requires a path"));
        } else if (w == "--push") {
            QV_CHECK(value_of(i, a.push, "--push requires a remote name/path"));
        } else if (w == "--agent") {
            QV_CHECK(value_of(i, a.agent, "--agent requires a kind"));
        } else if (w == "--l0-llm") {
            a.l0_llm = true;
        } else if (looks_like_flag(w)) {
            return usage_error(fmt::format("unknown flag: {}", w));
        } else {
            positional.push_back(w);
        }
    }
    if (positional.size() > 1) return usage_error(fmt::format("unexpected extra argument: {}", positional[1]));
    if (!positional.empty()) a.session = positional[0];
    return a;
}

std::string valid_text(std::string_view bytes) { return text::from_u32(text::to_u32(bytes)); }

// The last component of the session path; the whole word when it has none.
std::string session_label(std::string_view path) {
    std::string_view p = path;
    while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
    const size_t slash = p.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return valid_text(path);
    return valid_text(last);
}

// The session read by the reader of its agent kind (Grok when none is named
// or the name is unknown); a log that does not read only warns.
std::optional<session::ParsedSession> read_session(const std::string& path, const std::optional<std::string>& agent,
                                                   const Io& io) {
    const session::AgentKind kind =
        (agent ? session::parse_agent_kind(*agent) : std::nullopt).value_or(session::AgentKind::Grok);
    std::error_code ec;
    const session::SessionInput input =
        fs::is_directory(path, ec) ? session::SessionInput::directory(path) : session::SessionInput::file(path);
    auto parsed = session::parser_for(kind).parse(input);
    if (!parsed.ok()) {
        io.err << fmt::format(kMsgParseWarning, parsed.error().message);
        return std::nullopt;
    }
    return std::move(parsed).value();
}

// Edges of the snapshot that the head commit does not hold; all of them when
// the head is unborn or does not read.
uint64_t new_lessons(const fs::path& state, const std::optional<std::string>& head, uint64_t edges) {
    if (!head) return edges;
    auto commit = read_commit(state, *head);
    if (!commit.ok()) return edges;
    uint64_t before = 0;
    for (const auto& line : commit->records) {
        if (line.find(kEdgeRecordMark) != std::string::npos) ++before;
    }
    return before > edges ? 0 : edges - before;
}

// The model's one-line summary of the session, or none after a notice on
// standard error.
std::optional<std::string> model_summary(std::string_view label, const std::optional<session::ParsedSession>& parsed,
                                         const Io& io) {
    const auto settings = llm::LlmSettings::load();
    const std::string activity = settings && parsed ? session_activity(*parsed) : std::string();
    if (text::trim(activity).empty()) {
        io.err << kMsgNoLlm;
        return std::nullopt;
    }
    const std::string user = fmt::format("Session: {}\n\nSession activity:\n{}\n\nOne-line summary:", label, activity);
    auto reply = llm::chat_blocking(*settings, kSummarySystem, user, kSummaryMaxTokens, kSummaryTemperature);
    if (!reply.ok()) {
        io.err << fmt::format(kMsgLlmFailed, reply.error().to_string());
        return std::nullopt;
    }
    auto line = summary_line(*reply);
    io.err << (line ? kMsgViaLlm : kMsgNoLlm);
    return line;
}

Status status_of(const CommandResult& r) {
    if (r.error()) return *r.error();
    return Status::Ok();
}

Status run(const SessionCommitArgs& a, const Io& io) {
    const fs::path db = db_path_or_default(a.db);
    const fs::path state = state_dir(db);
    std::string label(kAutoSession);
    std::optional<session::ParsedSession> parsed;
    if (a.session) {
        label = session_label(*a.session);
        parsed = read_session(*a.session, a.agent, io);
    }

    QV_TRY(store, open_store(db));
    QV_TRY(snap, snapshot_records(store));
    const std::optional<std::string> head = read_ref(head_ref_path(state));
    if (!head && snap.records.empty()) {
        io.out << kMsgEmptyStore;
        return Status::Ok();
    }
    const uint64_t lessons = new_lessons(state, head, snap.counts.edges);

    std::optional<std::string> message = a.message;
    if (!message && a.l0_llm) message = model_summary(label, parsed, io);
    if (!message) {
        message = session_commit_message(label, lessons, parsed ? parsed->tool_calls.size() : 0,
                                         parsed ? parsed->tool_steps.size() : 0);
    }
    if (message->empty()) return Error("empty commit message");

    // The words keep the path's bytes: a replaced byte would name another file.
    QV_CHECK(status_of(cmd_commit({"-m", *message, "--db", db.string()}, io)));
    if (a.push) QV_CHECK(status_of(cmd_push({*a.push, "--db", db.string()}, io)));
    io.out << fmt::format("session-commit: {}\n", *message);
    return Status::Ok();
}

}  // namespace

std::string session_commit_message(std::string_view session, uint64_t new_lessons, uint64_t decisions,
                                   uint64_t events) {
    return text::take_chars(
        fmt::format("session {}: {} new lesson(s) ({} decisions, {} events)", session, new_lessons, decisions, events),
        kMessageChars);
}

std::string session_activity(const session::ParsedSession& session) {
    std::string out;
    size_t chars = 0;
    // False once the activity has passed its bound.
    const auto add = [&](const std::string& line) {
        out += line;
        chars += text::char_count(line);
        return chars <= kActivityChars;
    };
    for (const auto& call : session.tool_calls) {
        if (!add(fmt::format("decision: {}\n", text::take_chars(call.name, kDecisionChars)))) return out;
    }
    for (const auto& step : session.tool_steps) {
        if (!add(fmt::format("event: {} \u2192 {}\n", text::take_chars(step.tool_name, kEventChars),
                             text::take_chars(step.outcome, kEventChars)))) {
            return out;
        }
    }
    for (const auto& t : session.assistant_texts) {
        if (!add(fmt::format("assistant: {}\n", text::take_chars(t, kAssistantChars)))) return out;
    }
    return out;
}

std::optional<std::string> summary_line(std::string_view reply) {
    std::string line = text::take_chars(text::join(text::split_whitespace(reply), " "), kMessageChars);
    if (line.empty()) return std::nullopt;
    return line;
}

CommandResult cmd_session_commit(const Words& words, const Io& io) {
    auto args = parse_args(words);
    if (!args.ok()) return args.error();
    return run(*args, io);
}

}  // namespace qv::cli::commands::git
