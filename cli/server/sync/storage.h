// Storage of the sync server: everything lives in plain files below one
// directory, the sync root.
//
//   agents/<agent>/token             the agent's token ("sha256:<hex>")
//   agents/<agent>/refs/heads/main   the agent's head ref (one commit hash)
//   agents/<agent>/objects/<hash>    one commit object per file
//
// An agent id names a directory, so it is checked before any path is built
// from it. Every file is written through write_atomic: a reader sees the old
// content or the whole new one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corelib/util/mutex.h"
#include "corelib/util/result.h"

namespace qv::server::sync {

// QUORVEL_SYNC_ROOT trimmed when non-empty, else $HOME/.local/share/quorvel/sync
// (HOME unchanged even when empty; "." when unset or not UTF-8). Touches no file.
std::filesystem::path sync_root();

// 1 to 64 bytes of ASCII letters, digits, ".", "_" and "-", and neither "."
// nor "..".
bool valid_agent_id(std::string_view id);

// <root>/agents/<id>, or nullopt when the id is invalid. Touches no file.
std::optional<std::filesystem::path> agent_dir(const std::filesystem::path& root, std::string_view id);

// The files of an agent directory.
std::filesystem::path token_path(const std::filesystem::path& agent);
std::filesystem::path ref_path(const std::filesystem::path& agent);
std::filesystem::path object_path(const std::filesystem::path& agent, std::string_view hash);

// Writes `bytes` to `target` (creating missing directories) through a
// temporary sibling of its own, renamed over the target last; overlapping
// writes of one target never share a temporary file. The first write into a
// directory removes the temporary files that writers killed midway left
// there. Error: the system's text of the failed step; the target is then
// untouched.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes);

// Removes the temporary files of dead writers (a server killed during an
// upload) from every agent directory below `root`: run at server start.
void remove_dead_temps(const std::filesystem::path& root);

// The process-wide lock that orders the writes of one key ("<agent>" for its
// ref, "<agent>/<hash>" for an object), so a check of what is on disk and
// the write after it are one step. Hold it only around file work.
Mutex& write_lock(std::string_view key);

// The form a token file is written in: "sha256:" and the lowercase hex
// SHA-256 of the token. The token itself is never stored.
std::string token_file_content(std::string_view token);

// The trimmed content of a token file, or nullopt when it is missing,
// unreadable, not UTF-8 or blank: every failure means "no token".
std::optional<std::string> read_token_file(const std::filesystem::path& path);

// Whether `presented` is the token a token file holds: through its digest
// when the file holds "sha256:" and 64 hex digits (either case), else as the
// plain token. Constant time in the compared length.
bool token_matches(std::string_view stored, std::string_view presented);

}  // namespace qv::server::sync
