// The state directory beside a database ("<db>.qv"): objects/ (one commit
// object per file, named by its hash), refs/heads/main (the head's hash, no
// line end), HEAD ("ref: refs/heads/main"), backups/ (database copies taken
// before a checkout or pull). Every file is written whole through
// write_state_file, and every backup is named once whole, so a reader sees
// the old file or the whole new one; nothing deletes objects. What is made
// there holds the memory's texts, so it takes the database's permissions
// (files::DatabaseMode), whatever the umask.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corelib/snapshot_repo/store_snapshot.h"
#include "corelib/store/file_copies.h"
#include "corelib/util/database_mode.h"
#include "corelib/util/result.h"

// Namespace commands::git: the name the snapshot commands give these functions.
namespace qv::cli::commands::git {

// The database path with ".qv" appended to its text; nothing normalised.
std::filesystem::path state_dir(const std::filesystem::path& db);
// state_dir(db), once check_state_dir has found it fit to use. Error:
// check_state_dir's.
Result<std::filesystem::path> usable_state_dir(const std::filesystem::path& db);

// Fails unless `state` may be used as its database's state directory:
// missing (made when needed), or a directory itself, never a symbolic link
// (followed or not), whose owner may write the database and whose bits
// grant nothing the database's directory bits do not (files::fits_beside;
// while the database has no file, one of this process's user's). A
// link would send this memory's commits into another memory's history and
// give that history's content to a checkout; a directory another user made
// would read them. Errors: "{state} is a symbolic link: a memory's
// snapshots are kept only in a directory of its own; remove the link",
// "{state} is not a directory; move it away", "{state} belongs to {user},
// who may not write {db}; move it away", "{state} has mode {:04o}, wider
// than the {:04o} that {db} gives its directories; narrow it (chmod {:o})",
// "{state}: {the system's text}".
Status check_state_dir(const std::filesystem::path& state);

// <state>/refs/heads/main.
std::filesystem::path head_ref_path(const std::filesystem::path& state);

// The database the state directory `state` belongs to: its path without
// ".qv"; empty for a path that does not end so.
std::filesystem::path database_of(const std::filesystem::path& state);

// The mode what is made in `state` takes: its database's, or none while that
// database has no file (the umask decides then, as for any file).
std::optional<files::DatabaseMode> state_mode(const std::filesystem::path& state);

// Creates objects/, refs/heads/ and backups/ (with missing ancestors), each
// directory made here with state_mode's, once check_state_dir allows.
// Errors: check_state_dir's, make_dirs's for the first failure.
Status ensure_repo_dirs(const std::filesystem::path& state);

// Creates `dir` and its missing parents, those made here with `like`'s
// directory mode when given (files::make_directories). Error: "{dir}: {the
// file system's text}".
Status make_dirs(const std::filesystem::path& dir, const std::optional<files::DatabaseMode>& like = std::nullopt);

// Writes `bytes` to `target` through a temporary sibling that is synced
// before it is renamed over the target (the directory is synced after), so
// neither a reader nor a crash sees a short file. `private_file` makes the
// file readable by its owner alone from its first byte. The process's first
// write into a directory removes the temporary files that writers killed
// midway left there. Errors: "path has no parent dir", make_dirs's, or
// "{target}: {the file system's text}".
Status write_atomic(const std::filesystem::path& target, std::string_view bytes, bool private_file = false);

// write_atomic for `target`, a file of the state directory `state`: a file
// or directory made takes state_mode's (`private_file`: 0600, with the
// database's owner for root); an existing file keeps its mode. Errors:
// write_atomic's.
Status write_state_file(const std::filesystem::path& state, const std::filesystem::path& target, std::string_view bytes,
                        bool private_file = false);

// Gives every directory and file under `state`, and `state` itself, the
// mode of its database as if this system had just made them there: for a
// state directory made before its database existed (a clone's), once the
// database is in place. A link is never followed; nothing changes while the
// database has no file.
void give_state_mode(const std::filesystem::path& state);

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
