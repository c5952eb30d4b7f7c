// Session files of the `distill` command: one agent conversation as a JSON
// object {"date": "...", "turns": [...]}, the list of files a path argument
// names, and the id a logged session is kept under.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "corelib/llm/chat.h"
#include "corelib/store/distilled.h"
#include "corelib/util/result.h"

// Namespace commands: the `distill` command's name for these, kept where
// every front end reaches them.
namespace qv::cli::commands {

// One session as read from its file.
struct SessionFile {
    std::string date;                       // as written; any string
    std::vector<store::SessionTurn> turns;  // file order, malformed turns left out
};

// Reads one session file. A turn is [speaker, message, ...] (an array of two
// or more) or {"speaker": ..., "message": ...}; a speaker that is not a
// string is "user", a message that is not a string the empty text. Any other
// turn is skipped; when some were, "⚠️ {path}: skipped {n} malformed
// turn(s)" goes to `err`. Errors: the system's text for an unreadable file,
// "file is not valid UTF-8", the JSON reader's error, "missing 'date'" (not
// an object, or no string `date`), "missing 'turns' array".
Result<SessionFile> read_session_file(const std::filesystem::path& path, std::ostream& err);

// read_session_file for a command that goes on to the next file: on an error
// "⚠️ {path}: {error}" goes to `err` and the answer is nullopt.
std::optional<SessionFile> read_session_or_report(const std::filesystem::path& path, std::ostream& err);

// The session files a path argument names: for a directory, its entries
// whose extension is exactly ".json" (not descended into; a bare ".json"
// has none), in ascending path order; for anything else, the path itself,
// existing or not. Error: a directory that cannot be listed, "read dir
// {path}" caused by the system's text.
Result<std::vector<std::filesystem::path>> session_files(const std::filesystem::path& arg);

// The id a session file is logged under: the FNV-1a 64-bit hash of its
// canonical path (links resolved; the absolute path when that fails),
// shifted right by one bit so it is never negative. Two files of one name in
// different directories are two sessions.
int64_t session_id(const std::filesystem::path& path);

// The turns as the memory extractor takes them (speaker, message).
std::vector<llm::ChatMessage> conversation(const SessionFile& session);

}  // namespace qv::cli::commands
