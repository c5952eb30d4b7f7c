// A database file and its companions ("-wal", "-shm"), for the commands
// that build a whole database beside the live one and rename it into place.
#pragma once

#include <filesystem>
#include <string_view>

#include "corelib/util/result.h"

// Namespace commands::git: the name the snapshot commands give these functions.
namespace qv::cli::commands::git {

// True when the file system has an entry at `p` (a dangling link included).
bool entry_exists(const std::filesystem::path& p);

// `p` with `suffix` appended to its text.
std::filesystem::path with_suffix(const std::filesystem::path& p, std::string_view suffix);

// Folds the log the closed database `temp`, the new content of `db`, still
// has into its file (store::fold_log). Error: "could not write the new
// content of {db}: {why}".
Status fold_new_content(const std::filesystem::path& temp, const std::filesystem::path& db);

// Removes the companions of a closed database (files::remove_companions:
// its "-turn" and "-feed" only when they are this system's), its "-wal"
// only when empty. A log that still holds writes is never removed: the
// caller stops instead. Error: "{wal} still holds writes; nothing replaced".
Status drop_companions(const std::filesystem::path& db);

// Removes the file and its companions (as above), ignoring what is not there.
void remove_with_companions(const std::filesystem::path& db);

}  // namespace qv::cli::commands::git
