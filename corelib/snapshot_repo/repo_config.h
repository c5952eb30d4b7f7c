// The repository configuration: "config.json" in a state directory, the
// named remotes under "remotes". It is kept as the generic JSON value read
// (members sorted by key), so members nobody here reads survive a rewrite.
// The file may hold bearer tokens: it is always written 0600.
//
// Readers are lenient (a file that is not JSON reads as empty; only an
// object entry with a text "url" is a remote). Writers are strict: they go
// through load_repo_config_for_update, which refuses a file they would
// otherwise overwrite with less than it holds.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "corelib/util/json.h"
#include "corelib/util/result.h"

// Namespace commands::git: the name the snapshot commands give these functions.
namespace qv::cli::commands::git {

using RepoConfig = json::Json;

// A configured remote as written in its entry.
struct RemoteEntry {
    std::string url;
    std::optional<std::string> token;  // a text "token" only (an empty one included)
};

// <state>/config.json.
std::filesystem::path repo_config_path(const std::filesystem::path& state);

// The configuration, or an empty object when the file is absent or is not
// JSON. Error: the read error when the file exists but cannot be read as
// UTF-8 text.
Result<RepoConfig> load_repo_config(const std::filesystem::path& state);

// The configuration about to be changed: as load_repo_config, but a file
// that is not JSON, whose top level is not an object, or whose "remotes" is
// neither an object nor null is refused, naming the file, so a writer never
// replaces what it could not read. Errors: "{path} is not valid JSON (fix or
// remove it)", "{path}: top level is not a JSON object", "{path}: \"remotes\"
// is not a JSON object".
Result<RepoConfig> load_repo_config_for_update(const std::filesystem::path& state);

// Writes the configuration (two-space indents, keys sorted, no final line
// end) through write_state_file, owner-only from the first byte.
Status save_repo_config(const std::filesystem::path& state, const RepoConfig& config);

// The "remotes" member for change in place; null when the configuration is
// not an object or has no such member.
json::Json* remotes_entry(RepoConfig& config);

// name → url of the configured remotes, names in byte order.
std::map<std::string, std::string> remote_urls(const RepoConfig& config);

// The configured remote of exactly that name, if any.
std::optional<RemoteEntry> lookup_remote(const RepoConfig& config, std::string_view name);

// Loads for update, replaces the entry `name` by `entry` (creating
// "remotes" when absent or null) and saves. Errors: those of
// load_repo_config_for_update and save_repo_config; nothing written then.
Status set_remote_entry(const std::filesystem::path& state, std::string_view name, const json::Json& entry);

// Loads for update, drops the entry `name` when there is one, and saves.
// Errors: those of load_repo_config_for_update and save_repo_config.
Status drop_remote_entry(const std::filesystem::path& state, std::string_view name);

// drop_remote_entry for an entry that must be there. Error: "no remote
// named '{name}'" (nothing written) when the configuration, read as
// load_repo_config reads it, has no such entry; else drop_remote_entry's.
Status remove_remote_entry(const std::filesystem::path& state, std::string_view name);

}  // namespace qv::cli::commands::git
