/*
 * Carries out administrator requests against a sync server and keeps the local repository
 * configuration in step with the answers. Each operation builds its URL from the server and the
 * agent id, sends it through one helper that attaches the bearer token, and turns a non-success
 * status into an error quoting the body. The two operations that change the server follow one
 * order: check that the configuration can be updated, send the request, and only after a success
 * write or drop the remote entry.
 */
#include "corelib/snapshot_repo/cloud_admin.h"

#include <fmt/format.h>

#include "corelib/snapshot_repo/remote.h"
#include "corelib/snapshot_repo/repo_config.h"
#include "corelib/snapshot_repo/state_dir.h"
#include "corelib/snapshot_repo/transport.h"
#include "corelib/util/env.h"
#include "corelib/util/http_client.h"
#include "corelib/util/json.h"
#include "corelib/util/text.h"
#include "corelib/util/url.h"

namespace qv::cli::commands::git {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRegisterHint = " (server needs QUORVEL_ADMIN_TOKEN to mint tokens)";

// "{server}/agents/{agent}": the agent's area, the id as one path segment.
std::string agent_url(std::string_view server, std::string_view agent) {
    // `server` is joined as given, so a trailing slash would be doubled: "S/" and "a" give
    // "S//agents/a".
    return fmt::format("{}/agents/{}", server, url::percent_encode_segment(agent));
}

// One admin request. Errors: "sync server unreachable" (cause: the client's).
Result<http::Response> admin_request(http::Method method, std::string url, const std::optional<std::string>& token) {
    http::Request req;
    req.url = std::move(url);
    req.bearer = token;
    auto resp = http::send(method, req, http_client());
    // Only a request that got no usable answer fails here. A 403 or 500 comes back as a response,
    // so each caller has to test success() itself.
    if (!resp.ok()) return resp.error().context("sync server unreachable");
    return resp;
}

Error refusal(std::string_view what, const http::Response& resp, std::string_view hint = {}) {
    return Error(
        fmt::format("{} failed \u2192 HTTP {}: {}{}", what, resp.status, body_excerpt(resp.body, resp.body_cut), hint));
}

Result<json::Json> json_body(const http::Response& resp) {
    auto parsed = json::parse(resp.body);
    if (!parsed.ok()) return http::decode_error(parsed.error().to_string());
    return parsed;
}

}  // namespace

std::optional<std::string> admin_token() {
    if (const auto v = env::utf8("QUORVEL_ADMIN_TOKEN")) {
        // A value of nothing but whitespace trims to empty and counts as unset, so the ordinary
        // token is tried next.
        std::string t = text::trim(*v);
        if (!t.empty()) return t;
    }
    return env_auth_token();
}

std::string without_trailing_slashes(std::string_view url) {
    while (url.ends_with('/')) url.remove_suffix(1);
    return std::string(url);
}

Result<std::vector<AgentEntry>> list_agents(std::string_view server, const std::optional<std::string>& token) {
    QV_TRY(resp, admin_request(http::Method::Get, std::string(server) + "/agents", token));
    if (!resp.success()) return refusal("list", resp);
    QV_TRY(body, json_body(resp));
    std::vector<AgentEntry> out;
    auto it = body.find("agents");
    // JSON without an "agents" array gives an empty list, not an error.
    if (!body.is_object() || it == body.end() || !it->is_array()) return out;
    for (const auto& a : *it) {
        AgentEntry e;
        if (a.is_object()) {
            if (auto id = a.find("agent_id"); id != a.end() && id->is_string()) e.agent_id = id->get<std::string>();
            auto has = a.find("has_token");
            e.provisioned = has != a.end() && has->is_boolean() && has->get<bool>();
        }
        // A malformed element keeps its place, with no id and `provisioned` false, so the list is
        // as long as the array.
        out.push_back(std::move(e));
    }
    return out;
}

Result<Registration> register_agent(const fs::path& state, std::string_view agent, std::string_view server,
                                    const std::optional<std::string>& token) {
    // A configuration that could not take the entry would lose the minted
    // token, and the server has by then replaced the old one.
    QV_CHECK(load_repo_config_for_update(state));
    const std::string area = agent_url(server, agent);
    QV_TRY(resp, admin_request(http::Method::Post, area + "/register", token));
    if (!resp.success()) return refusal("register", resp, kRegisterHint);
    QV_TRY(body, json_body(resp));
    auto minted = body.is_object() ? body.find("token") : body.end();
    // The object test comes first because `minted` may be dereferenced only when it points into an
    // object.
    if (!body.is_object() || minted == body.end() || !minted->is_string()) {
        return Error("register response missing token");
    }
    QV_CHECK(ensure_repo_dirs(state));
    QV_CHECK(set_remote_entry(state, agent, json::Json{{"url", area}, {"token", *minted}}));
    auto rotated = body.find("rotated");
    return Registration{.area = area,
                        .rotated = rotated != body.end() && rotated->is_boolean() && rotated->get<bool>()};
}

Status revoke_agent(const fs::path& state, std::string_view agent, std::string_view server,
                    const std::optional<std::string>& token) {
    // Checked before the DELETE, so that an unusable configuration stops the command while the
    // server still honours the token.
    QV_CHECK(load_repo_config_for_update(state));
    QV_TRY(resp, admin_request(http::Method::Delete, agent_url(server, agent) + "/token", token));
    // A refused request returns here and leaves the local remote entry in place.
    if (!resp.success()) return refusal("revoke", resp);
    return drop_remote_entry(state, agent);
}

}  // namespace qv::cli::commands::git
