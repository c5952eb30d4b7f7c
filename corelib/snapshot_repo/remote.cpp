/*
 * Turns what the user typed, or the default remote name, into a remote that is either an HTTP URL
 * with an optional token or a file system path. Configured names are looked up first, and their
 * stored text goes through the same parser as a literal argument. Text that is neither a known
 * name nor shaped like a URL or path ends in an error listing the configured names.
 */
#include "corelib/snapshot_repo/remote.h"

#include <cstdlib>

#include <fmt/format.h>

#include "corelib/snapshot_repo/repo_config.h"
#include "corelib/util/env.h"
#include "corelib/util/file.h"
#include "corelib/util/text.h"

namespace qv::cli::commands::git {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileScheme = "file://";
constexpr std::string_view kDefaultRemote = "origin";

bool is_http_url(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

}  // namespace

std::string Remote::label() const { return is_url() ? url : path.string(); }

std::optional<std::string> env_auth_token() {
    auto value = env::utf8("QUORVEL_HTTP_AUTH_TOKEN");
    if (!value) return std::nullopt;
    std::string trimmed = text::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

Remote parse_remote_spec(std::string_view text, std::optional<std::string> token) {
    Remote r;
    if (is_http_url(text)) {
        while (text.ends_with('/')) text.remove_suffix(1);
        r.kind = Remote::Kind::Url;
        r.url = std::string(text);
        // A token passed in wins over the environment's. Path remotes never get one.
        r.token = token ? std::move(token) : env_auth_token();
        return r;
    }
    if (text.starts_with(kFileScheme)) text.remove_prefix(kFileScheme.size());
    // Only a leading "~/" is expanded; "~" alone or "~name/x" stays literal. Without HOME, "~/x"
    // becomes "./x".
    if (text.size() >= 2 && text.starts_with("~/")) {
        r.path = fs::path(env::utf8("HOME").value_or(".")) / std::string(text.substr(2));
    } else {
        r.path = fs::path(std::string(text));
    }
    return r;
}

bool looks_like_path(std::string_view text) {
    if (is_http_url(text)) return false;
    if (text.starts_with(kFileScheme) || text.find('/') != std::string_view::npos) return true;
    if (text == "." || text == ".." || text.starts_with('~')) return true;
    // A bare word counts as a path only when such an entry exists, so a mistyped remote name is
    // reported instead of being taken for a directory.
    return !text.empty() && file::has_metadata(fs::path(std::string(text)));
}

Result<Remote> resolve_remote(const fs::path& state, const std::optional<std::string>& arg) {
    QV_TRY(config, load_repo_config(state));
    if (!arg) {
        auto origin = lookup_remote(config, kDefaultRemote);
        if (!origin) {
            return Error(fmt::format("no remote named '{0}' configured (remote add {0} <path|url> or pass one)",
                                     kDefaultRemote));
        }
        return parse_remote_spec(origin->url, origin->token);
    }
    // Tried before the path test, so a configured name wins over a local directory with the same
    // name.
    if (auto named = lookup_remote(config, *arg)) return parse_remote_spec(named->url, named->token);
    if (is_http_url(*arg) || looks_like_path(*arg)) return parse_remote_spec(*arg, std::nullopt);
    std::string names;
    for (const auto& [name, url] : remote_urls(config)) {
        if (!names.empty()) names += ", ";
        names += name;
    }
    return Error(fmt::format(
        "'{0}' is neither a configured remote ({1}) nor a path/URL \u2014 run `cloud register {0} <server-url>` first",
        *arg, names));
}

}  // namespace qv::cli::commands::git
