// The whole-database copies of `sleep --immutable` and `sleep --restore`:
// a consolidated copy beside the database, the check of a copy before it is
// installed, the backup of the current database and the installation.
// Paths are plain file names, never URIs.
#pragma once

#include <filesystem>
#include <string_view>

#include "corelib/util/result.h"

// Namespace commands: the sleep command's name for these, kept where every
// front end reaches them.
namespace qv::cli::commands {

// Something (a file, a directory, a dangling link) is at `path`.
bool path_occupied(const std::filesystem::path& path);

// Writes a compacted copy of the database at `db` to a new file, made with
// the database's permissions (files::DatabaseMode), and returns its name:
// `copy`, or while something lies at that name or beside it (another
// copy of the same second, a file another user planted), the first free of
// "{copy}-1", "{copy}-2", ... (files::take_free_name). A file found under a
// name is never written. Error: take_free_name's (nothing written), or the
// copy's (nothing left).
Result<std::filesystem::path> copy_to_new_store(const std::filesystem::path& db, const std::filesystem::path& copy);

// Checks that `source` is a store of this schema; checking it leaves no
// companion file beside it. Errors: "consolidated store not found:
// {source}", or the file check's ("... is not a readable database: ...", a
// newer schema version, "... is not a store of schema version 19: ...").
Status check_consolidated_store(const std::filesystem::path& source);

// The step (util/test_steps.h) of restore_store_copy once the copy of the
// source is written beside the database and its lesson ids are kept
// (restore_ids.h), before the replacement.
inline constexpr std::string_view kStepRestoreCopied = "restore copy written";

// Makes the content of `source` the content of the database at `db`
// (created when missing) through the online backup API, never by copying
// bytes over a database that may be open: a copy of `source` beside `db`,
// in a file the run claims (util/run_claim.h), is reopened once without
// being created, checked to hold the rows copied (store::open_built) and
// installed, and when `db` exists its content goes to the new file
// `backup` under the same write lock (store::replace_content), which has
// that name only once whole; while something lies at `backup` or beside it
// (a backup of the same second, a file another user planted), the first
// free of "{backup}-1", "{backup}-2", ... (files::take_free_name), never a
// file found there. Every lesson id `db` handed out names
// afterwards its own lesson or nothing (restore_ids.h). What restores and
// checkouts killed midway left beside `db` is removed first. Returns
// the backup's name when one was written (none when `db` had no file).
// On failure `db` is unchanged and nothing the call made is left. Errors:
// the copy's, store::open_built's (the copy removed, replaced or cut short
// meanwhile), the replacement's, take_free_name's.
Result<std::optional<std::filesystem::path>> restore_store_copy(const std::filesystem::path& source,
                                                                const std::filesystem::path& db,
                                                                const std::filesystem::path& backup);

}  // namespace qv::cli::commands
