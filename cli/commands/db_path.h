// Where a command's database lives and how a command opens it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::cli {

// The file name of the default database.
using store::kDefaultDbFileName;

// Refuses a QUORVEL_DB that is set but cannot name a database as given:
// empty (SQLite would open a private temporary database) or not valid UTF-8.
// Run before any command opens or creates anything, so no command falls
// back to another database. Errors: kDbEnvEmpty, kDbEnvNotUtf8.
inline constexpr std::string_view kDbEnvEmpty = "QUORVEL_DB is set but empty: name a database file or unset it";
inline constexpr std::string_view kDbEnvNotUtf8 =
    "QUORVEL_DB is not valid UTF-8: name the database by a UTF-8 path or unset it";
Status check_db_env();

// The database of every command without --db: QUORVEL_DB when set (used
// unchanged, relative paths stay relative; check_db_env has refused an
// unusable one), else "$HOME/.local/share/quorvel/quorvel.db" ("." for a
// HOME that is unset or not UTF-8). Built from the environment at each
// call; creates nothing, never fails.
std::filesystem::path default_db_path();

// `flag` (a command's --db value) when given, else default_db_path().
std::filesystem::path db_path_or_default(const std::optional<std::string>& flag);

// Creates the parent directory of `path` and its missing ancestors; a bare
// file name has none. Error: "mkdir {dir}" caused by the system's text.
Status ensure_parent_dir(const std::filesystem::path& path);

// An empty database path (`--db ""`, a last `--db` of `wiki`): SQLite would
// open a private temporary database and every write would be lost.
inline constexpr std::string_view kDbPathEmpty = "the database path is empty: name a database file";

// Opens the file store at `path` (CausalStore::open: migrates to the current
// schema, creates no directory). Errors: kDbPathEmpty for the empty path
// (nothing opened), else the store's, unchanged.
Result<store::CausalStore> open_store(const std::filesystem::path& path);
// The same, pinned to the content the file holds once open, for the work
// `what` (store/content_guard.h: its guarded writes refuse a content a
// checkout or restore put in the file later). Error: also the pin's read.
Result<store::CausalStore> open_store(const std::filesystem::path& path, std::string_view what);

// open_store for a command on the user's memory: creates the directory
// first (ensure_parent_dir), so that the first command of a new user, even
// one that only reports, finds an empty memory as the others create it.
// Errors: kDbPathEmpty (nothing created), ensure_parent_dir's, open_store's.
Result<store::CausalStore> open_or_create_store(const std::filesystem::path& path);
Result<store::CausalStore> open_or_create_store(const std::filesystem::path& path, std::string_view what);

}  // namespace qv::cli
