/*
 * Gathers what a session commit's message is made from. A parsed log goes through session_activity
 * into the model's prompt, and the reply comes back through summary_line; session_commit_message
 * builds its line from counts and needs no model. session_store_state supplies the count of new
 * lessons by setting a fresh snapshot against the head commit. Text limits are in characters, not
 * bytes, so a cut does not split a UTF-8 sequence.
 */
#include "corelib/snapshot_repo/session_message.h"

#include <system_error>

#include <fmt/format.h>

#include "corelib/llm/chat.h"
#include "corelib/llm/settings.h"
#include "corelib/session/parser.h"
#include "corelib/snapshot_repo/state_dir.h"
#include "corelib/snapshot_repo/store_snapshot.h"
#include "corelib/util/text.h"

namespace qv::cli::commands::git {

namespace fs = std::filesystem;

namespace {

// Edges are found by this text, without parsing the record, so it must match how records are
// written, down to the missing blank after the colon. If the two drift apart, no head edge is
// counted and every edge of the snapshot looks new.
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

std::string valid_text(std::string_view bytes) { return text::from_u32(text::to_u32(bytes)); }

// Edges of the snapshot that the head commit does not hold; all of them when
// the head is unborn or does not read.
uint64_t lessons_after_head(const fs::path& state, const std::optional<std::string>& head, uint64_t edges) {
    if (!head) return edges;
    auto commit = read_commit(state, *head);
    if (!commit.ok()) return edges;
    uint64_t before = 0;
    for (const auto& line : commit->records) {
        if (line.find(kEdgeRecordMark) != std::string::npos) ++before;
    }
    // A difference of counts, not of contents: 40 edges in the head and 43 in the snapshot give 3,
    // while 38 give 0 instead of wrapping round below zero. An edge swapped for another does not
    // show.
    return before > edges ? 0 : edges - before;
}

}  // namespace

std::string session_label(std::string_view path) {
    std::string_view p = path;
    while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
    // With trailing slashes gone, "/logs/run7/" gives "run7". The root keeps its one slash, so its
    // last component is empty and the whole path is used.
    const size_t slash = p.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return valid_text(path);
    return valid_text(last);
}

Result<session::ParsedSession> read_session_log(const std::string& path, const std::optional<std::string>& agent) {
    const session::AgentKind kind =
        (agent ? session::parse_agent_kind(*agent) : std::nullopt).value_or(session::AgentKind::Grok);
    std::error_code ec;
    // With the error code given, a path that is missing or cannot be examined does not throw; it
    // is passed on as a file, and the parser deals with it.
    const session::SessionInput input =
        fs::is_directory(path, ec) ? session::SessionInput::directory(path) : session::SessionInput::file(path);
    return session::parser_for(kind).parse(input);
}

Result<SessionStoreState> session_store_state(const fs::path& db) {
    // Opening comes first and makes a missing database, so the state directory check further down
    // compares against a real file, not assumed values.
    QV_TRY(store, store::CausalStore::open(db));
    QV_TRY(snap, snapshot_records(store));
    QV_TRY(state, usable_state_dir(db));
    const std::optional<std::string> head = read_ref(head_ref_path(state));
    if (!head && snap.records.empty()) return SessionStoreState{.nothing_to_commit = true, .new_lessons = 0};
    return SessionStoreState{.nothing_to_commit = false,
                             .new_lessons = lessons_after_head(state, head, snap.counts.edges)};
}

ModelSummary model_summary(std::string_view label, const std::optional<session::ParsedSession>& parsed) {
    const auto settings = llm::LlmSettings::load();
    // Empty text stands for each reason not to call the model: no settings, no parsed session or
    // nothing in it. Passing the next test therefore also proves that `settings` holds a value.
    const std::string activity = settings && parsed ? session_activity(*parsed) : std::string();
    if (text::trim(activity).empty()) return {};
    const std::string user = fmt::format("Session: {}\n\nSession activity:\n{}\n\nOne-line summary:", label, activity);
    auto reply = llm::chat_blocking(*settings, kSummarySystem, user, kSummaryMaxTokens, kSummaryTemperature);
    if (!reply.ok())
        return {.outcome = ModelSummary::Outcome::Failed, .line = std::nullopt, .error = reply.error().to_string()};
    auto line = summary_line(*reply);
    if (!line) return {.outcome = ModelSummary::Outcome::Blank, .line = std::nullopt, .error = {}};
    return {.outcome = ModelSummary::Outcome::Summarized, .line = std::move(line), .error = {}};
}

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
        // The line is added before the bound is tested, so the text can exceed it by one line. The
        // longest is an assistant line, 11 + 200 + 1 = 212 characters, which puts the ceiling at
        // 3212.
        out += line;
        chars += text::char_count(line);
        return chars <= kActivityChars;
    };
    // The order sets the priority: tool calls come first, so in a long session they can use up the
    // bound and leave no room for steps or assistant texts.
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
    // Runs of white space are joined before the cut, so they do not use up the limit, and a reply
    // spread over several lines still becomes one.
    std::string line = text::take_chars(text::join(text::split_whitespace(reply), " "), kMessageChars);
    if (line.empty()) return std::nullopt;
    return line;
}

}  // namespace qv::cli::commands::git
