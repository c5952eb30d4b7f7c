// What `session-commit` knows beyond its words: the session log read by its
// agent's reader, how far the store moved since the head commit, and the
// commit message made from counts or by a model's one-line summary.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corelib/session/parsed_session.h"
#include "corelib/util/result.h"

// Namespace commands::git: the name the snapshot commands give these steps.
namespace qv::cli::commands::git {

// "session {}: {} new lesson(s) ({} decisions, {} events)", cut to its first
// 256 characters.
std::string session_commit_message(std::string_view session, uint64_t new_lessons, uint64_t decisions, uint64_t events);

// What the model summarises: a "decision: " line per tool call, an "event: A
// → B" line per tool step, an "assistant: " line per kept text, each field
// cut; lines stop once the text passes 3000 characters (the line that
// crossed stays).
std::string session_activity(const session::ParsedSession& session);

// A model reply as one line: white-space runs become single blanks, cut to
// 256 characters; none when nothing is left.
std::optional<std::string> summary_line(std::string_view reply);

// The last component of a session path (valid UTF-8); the whole word when
// it has none.
std::string session_label(std::string_view path);

// The session at `path` (a file, or a directory of logs) read by the reader
// of `agent` (Grok when none is named or the name is unknown). Error: the
// reader's.
Result<session::ParsedSession> read_session_log(const std::string& path, const std::optional<std::string>& agent);

// How the store at `db` stands against its head commit.
struct SessionStoreState {
    bool nothing_to_commit = false;  // no head commit and no record
    uint64_t new_lessons = 0;        // edges of the snapshot the head does not hold
};
// Opens the store (created when missing) and snapshots it. Errors: the
// store's, the snapshot's. A head that does not read counts every edge new.
Result<SessionStoreState> session_store_state(const std::filesystem::path& db);

// The model's one-line summary of the session labelled `label`.
struct ModelSummary {
    enum class Outcome {
        NoModel,     // no model settings, no parsed session, or no activity
        Failed,      // the model call failed: `error`
        Blank,       // the reply held no text
        Summarized,  // `line`
    };
    Outcome outcome = Outcome::NoModel;
    std::optional<std::string> line;
    std::string error;
};
ModelSummary model_summary(std::string_view label, const std::optional<session::ParsedSession>& parsed);

}  // namespace qv::cli::commands::git
