/*
 * Turns a state directory's config.json into remotes and back. Both loaders share one reader and
 * differ in how they treat content of the wrong shape. The lookups work on a value the caller has
 * loaded, while the functions that change an entry each run a whole load, change and save, so a
 * value loaded earlier does not show their changes.
 */
#include "corelib/snapshot_repo/repo_config.h"

#include <fmt/format.h>

#include "corelib/snapshot_repo/state_dir.h"
#include "corelib/util/file.h"
#include "corelib/util/files.h"
#include "corelib/util/text.h"

namespace qv::cli::commands::git {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfigFileName = "config.json";
constexpr std::string_view kRemotesKey = "remotes";

// The file's text; none when the file system has no entry to read.
Result<std::optional<std::string>> read_config_text(const fs::path& path) {
    // Absence is not an error: the empty optional makes both loaders start from an empty object. A
    // file that is there but cannot be read fails instead, so it is not mistaken for an empty
    // configuration.
    if (!file::has_metadata(path)) return std::optional<std::string>();
    auto text = files::read_file(path);
    if (!text.ok()) return Error(fmt::format("{}: {}", path.string(), text.error().to_string()));
    if (!text::is_valid_utf8(*text)) return Error("stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(*text));
}

}  // namespace

fs::path repo_config_path(const fs::path& state) { return state / std::string(kConfigFileName); }

Result<RepoConfig> load_repo_config(const fs::path& state) {
    QV_TRY(text, read_config_text(repo_config_path(state)));
    if (!text) return RepoConfig::object();
    auto parsed = json::parse(*text);
    if (!parsed.ok()) return RepoConfig::object();
    // Valid JSON of another shape, such as a list, is returned as it is; this is why the lookups
    // below test is_object before they search.
    return std::move(*parsed);
}

Result<RepoConfig> load_repo_config_for_update(const fs::path& state) {
    const fs::path path = repo_config_path(state);
    QV_TRY(text, read_config_text(path));
    if (!text) return RepoConfig::object();
    auto parsed = json::parse(*text);
    if (!parsed.ok()) return Error(fmt::format("{} is not valid JSON (fix or remove it)", path.string()));
    if (!parsed->is_object()) return Error(fmt::format("{}: top level is not a JSON object", path.string()));
    auto it = parsed->find(kRemotesKey);
    // Null is let through because set_remote_entry replaces it with an object.
    if (it != parsed->end() && !it->is_object() && !it->is_null()) {
        return Error(fmt::format("{}: \"remotes\" is not a JSON object", path.string()));
    }
    return std::move(*parsed);
}

Status save_repo_config(const fs::path& state, const RepoConfig& config) {
    return write_state_file(state, repo_config_path(state), json::dump_pretty(config), /*private_file=*/true);
}

// The pointer leads into `config` and must not outlive it. The member is returned whatever its
// type, so callers test is_object before using it.
json::Json* remotes_entry(RepoConfig& config) {
    if (!config.is_object()) return nullptr;
    auto it = config.find(kRemotesKey);
    return it == config.end() ? nullptr : &*it;
}

std::map<std::string, std::string> remote_urls(const RepoConfig& config) {
    std::map<std::string, std::string> out;
    if (!config.is_object()) return out;
    auto remotes = config.find(kRemotesKey);
    if (remotes == config.end() || !remotes->is_object()) return out;
    for (const auto& [name, entry] : remotes->items()) {
        // Going through lookup_remote keeps one rule for what counts as a remote: with a: {"url":
        // "u"} and b: {"url": 5}, the map holds a alone.
        if (auto found = lookup_remote(config, name)) out.emplace(name, std::move(found->url));
    }
    return out;
}

std::optional<RemoteEntry> lookup_remote(const RepoConfig& config, std::string_view name) {
    if (!config.is_object()) return std::nullopt;
    auto remotes = config.find(kRemotesKey);
    if (remotes == config.end() || !remotes->is_object()) return std::nullopt;
    auto entry = remotes->find(std::string(name));
    if (entry == remotes->end() || !entry->is_object()) return std::nullopt;
    auto url = entry->find("url");
    if (url == entry->end() || !url->is_string()) return std::nullopt;
    RemoteEntry out{url->get<std::string>(), std::nullopt};
    auto token = entry->find("token");
    // A token that is not text counts as absent; the remote itself stays usable.
    if (token != entry->end() && token->is_string()) out.token = token->get<std::string>();
    return out;
}

Status set_remote_entry(const fs::path& state, std::string_view name, const json::Json& entry) {
    QV_TRY(config, load_repo_config_for_update(state));
    // Indexing adds a null member when there is none, so the next line covers both an absent and a
    // null "remotes".
    json::Json& remotes = config[std::string(kRemotesKey)];
    if (remotes.is_null()) remotes = json::Json::object();
    // The entry is replaced whole, not merged: an old token that the new entry lacks is gone.
    remotes[std::string(name)] = entry;
    return save_repo_config(state, config);
}

Status drop_remote_entry(const fs::path& state, std::string_view name) {
    QV_TRY(config, load_repo_config_for_update(state));
    // A missing name is no error here, and the save below runs even when nothing was erased.
    if (json::Json* remotes = remotes_entry(config); remotes != nullptr && remotes->is_object()) {
        remotes->erase(std::string(name));
    }
    return save_repo_config(state, config);
}

Status remove_remote_entry(const fs::path& state, std::string_view name) {
    // A file that is not JSON holds no remote to remove: nothing is written.
    QV_TRY(view, load_repo_config(state));
    // This value serves the membership test alone; drop_remote_entry reads the file again under
    // the strict rules before it changes it.
    const json::Json* remotes = remotes_entry(view);
    if (remotes == nullptr || !remotes->is_object() || !remotes->contains(std::string(name))) {
        return Error(fmt::format("no remote named '{}'", name));
    }
    return drop_remote_entry(state, name);
}

}  // namespace qv::cli::commands::git
