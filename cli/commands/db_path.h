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
inline constexpr std::string_view kDefaultDbFileName = "quorvel.db";

// The database of every command without --db: QUORVEL_DB when set to
// non-empty UTF-8 (used unchanged, relative paths stay relative), else
// "$HOME/.local/share/quorvel/quorvel.db" ("." for a HOME that is unset or
// not UTF-8). Built
// from the environment at each call; creates nothing, never fails.
std::filesystem::path default_db_path();

// `flag` (a command's --db value) when given, else default_db_path().
std::filesystem::path db_path_or_default(const std::optional<std::string>& flag);

// Creates the parent directory of `path` and its missing ancestors; a bare
// file name has none. Error: "mkdir {dir}" caused by the system's text.
Status ensure_parent_dir(const std::filesystem::path& path);

// Opens the file store at `path` (CausalStore::open: migrates to the current
// schema, creates no directory). Error: the store's, unchanged.
Result<store::CausalStore> open_store(const std::filesystem::path& path);

}  // namespace qv::cli
