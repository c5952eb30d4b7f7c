// The state directory beside a database ("<db>.qv"): objects/ (one commit
// object per file, named by its hash), refs/heads/main (the head's hash, no
// line end), HEAD ("ref: refs/heads/main"), backups/ (database copies taken
// before a checkout or pull). Every file is written whole through
// write_atomic, and every backup is named once whole, so a reader sees the
// old file or the whole new one; nothing deletes objects.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corelib/snapshot_repo/store_snapshot.h"
#include "corelib/store/file_copies.h"
#include "corelib/util/result.h"

// Namespace commands::git: the name the snapshot commands give these functions.
namespace qv::cli::commands::git {

// The database path with ".qv" appended to its text; nothing normalised.
std::filesystem::path state_dir(const std::filesystem::path& db);
// <state>/refs/heads/main.
std::filesystem::path head_ref_path(const std::filesystem::path& state);

// Creates objects/, refs/heads/ and backups/ (with missing ancestors).
// Error: make_dirs's for the first failure.
Status ensure_repo_dirs(const std::filesystem::path& state);

// Creates `dir` and its missing parents. Error: "{dir}: {the file system's
// text}".
Status make_dirs(const std::filesystem::path& dir);

// Writes `bytes` to `target` through a temporary sibling that is synced
// before it is renamed over the target (the directory is synced after), so
// neither a reader nor a crash sees a short file. `private_file` makes the
// file readable by its owner alone from its first byte. The process's first
// write into a directory removes the temporary files that writers killed
// midway left there. Errors: "path has no parent dir", make_dirs's, or
// "{target}: {the file system's text}".
Status write_atomic(const std::filesystem::path& target, std::string_view bytes, bool private_file = false);

// The trimmed content of a ref file, or none when it is missing,
// unreadable, not UTF-8 or blank (an unborn head). Not checked as a hash.
std::optional<std::string> read_ref(const std::filesystem::path& path);

// Moves the head to `hash`; writes HEAD first when no such entry exists.
Status set_head(const std::filesystem::path& state, std::string_view hash);

// The prefixes of the backups checkout and pull take.
inline constexpr std::string_view kPreCheckout = "pre-checkout";
inline constexpr std::string_view kPrePull = "pre-pull";

// The backup a command takes of the database before it changes it, in
// backups/: written whole under ".{prefix}-{pid}" there (files::run_file),
// then named "{prefix}-{secs}.db", or "-1", "-2", ... beside it when that
// name is taken, never over another backup. Naming errors: "backup {name}:
// {the file system's text}", "no free backup name …".
store::BackupTarget backup_target(const std::filesystem::path& state, std::string_view prefix);

// Removes from backups/ the backups not yet whole (checkout's and pull's)
// that no run claims: what a run killed midway left.
void remove_dead_backup_parts(const std::filesystem::path& state);

// Reads and verifies objects/<hash>. The hash is checked before any path is
// built from it. Errors: "invalid commit hash: {hash}", "commit {:.8} not
// found locally (pull first?)" caused by the read error, or
// parse_commit_object's.
Result<Commit> read_commit(const std::filesystem::path& state, std::string_view hash);
// read_commit keeping only the meta line.
Result<CommitMeta> read_commit_meta(const std::filesystem::path& state, std::string_view hash);

}  // namespace qv::cli::commands::git
