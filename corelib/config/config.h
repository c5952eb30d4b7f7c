// Settings lookup: the environment variable of a setting's name when set and
// non-empty, else the string member of that name in config.json, else nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "corelib/util/result.h"

namespace qv::config {

using SettingsMap = std::unordered_map<std::string, std::string>;

// QUORVEL_CONFIG when set and non-empty, else
// "$HOME/.local/share/quorvel/config.json" ("." when HOME is unset).
std::filesystem::path config_path();

// A copy of the cached map of the file at config_path(); the file is read
// only when the path differs from the cached one. Never fails: an unreadable
// or malformed file reads as an empty map.
SettingsMap load_config();

// The string members of the JSON object in the file at `path`, read now,
// bypassing the cache. A missing, unreadable, non-UTF-8 or malformed file
// reads as an empty map.
SettingsMap read_file(const std::filesystem::path& path);

// The same, telling why a file that is there gives no settings. A missing
// file (a dangling link too), and one of nothing but blanks, give an empty
// map. A path that names no regular file is never read, so a FIFO or a
// device cannot block or flood the lookup (files::
// read_regular_file_if_present). Error, a phrase that follows the file's
// path, never quoting what the file holds (it may hold keys): "cannot be
// read: {system's text}" ("Is a directory", "not a regular file (a FIFO)"
// and the like) or "does not parse: {where and how}" ("invalid UTF-8 at
// byte {n}", "invalid JSON at line {l}, column {c}", "invalid JSON", "not a
// JSON object").
Result<SettingsMap> read_file_checked(const std::filesystem::path& path);

// Environment first (set and non-empty), then the file; nothing otherwise.
std::optional<std::string> setting(std::string_view name);

// Writer side (setconfig): after writing `path`, installs what was written so
// the cache stays current without another read.
void install_written(const std::filesystem::path& path, const SettingsMap& map);

}  // namespace qv::config
