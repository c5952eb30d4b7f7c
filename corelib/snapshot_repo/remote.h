// Remotes: where push, pull and clone exchange commits. A path remote is a
// directory laid out like a bare state directory (refs/heads/main and
// objects/ directly under it); a URL remote is an agent's area on a sync
// server ("{server}/agents/{agent}") with an optional bearer token.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corelib/util/result.h"

// Namespace commands::git: the name the snapshot commands give these functions.
namespace qv::cli::commands::git {

struct Remote {
    enum class Kind { Path, Url };
    Kind kind = Kind::Path;
    std::filesystem::path path;        // Path: the directory
    std::string url;                   // Url: "http(s)://…", no trailing '/'
    std::optional<std::string> token;  // Url: sent as "Authorization: Bearer {token}"

    bool is_url() const { return kind == Kind::Url; }
    // What push and clone print: the URL, or the path's text.
    std::string label() const;
};

// The environment's QUORVEL_HTTP_AUTH_TOKEN (never the settings file),
// trimmed; none when unset, not UTF-8 or blank.
std::optional<std::string> env_auth_token();

// "http://…" or "https://…" (case-sensitive) is a URL remote without its
// trailing '/'s, carrying `token` or else env_auth_token(). Anything else is
// a path remote ("file://" dropped, "~/" under HOME, or "." when HOME is
// unset); a token given for it is dropped. Never fails.
Remote parse_remote_spec(std::string_view text, std::optional<std::string> token);

// Whether a command's remote argument reads as a local path: not http(s);
// "file://…", anything with '/', ".", "..", "~…", or an existing file.
bool looks_like_path(std::string_view text);

// The remote a command's argument names, in this order: none → the
// configured "origin"; a configured name (its url and token); an http(s)
// URL (the environment's token); a path. Errors: load_repo_config's, "no
// remote named 'origin' configured (…)", "'{arg}' is neither a configured
// remote ({names}) nor a path/URL — …".
Result<Remote> resolve_remote(const std::filesystem::path& state, const std::optional<std::string>& arg);

}  // namespace qv::cli::commands::git
