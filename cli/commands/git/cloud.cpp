#include "cli/commands/git/cloud.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/commands/db_path.h"
#include "cli/commands/git/remote.h"
#include "cli/commands/git/repo_config.h"
#include "cli/commands/git/state_dir.h"
#include "cli/commands/git/transport.h"
#include "cli/commands/git/words.h"
#include "corelib/util/env.h"
#include "corelib/util/http_client.h"
#include "corelib/util/json.h"
#include "corelib/util/text.h"
#include "corelib/util/url.h"

namespace qv::cli::commands::git {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage =
    "Usage: quorvel cloud register <agent_id> <server-url> [--db P]\n"
    "       quorvel cloud list <server-url> [--db P]\n"
    "       quorvel cloud revoke <agent_id> <server-url> [--db P]";
constexpr std::string_view kUsageList = "Usage: quorvel cloud list <server-url>";
constexpr std::string_view kUsageRegister = "Usage: quorvel cloud register <agent_id> <server-url>";
constexpr std::string_view kUsageRevoke = "Usage: quorvel cloud revoke <agent_id> <server-url>";
constexpr std::string_view kRegisterHint = " (server needs QUORVEL_ADMIN_TOKEN to mint tokens)";

struct CloudArgs {
    std::vector<std::string> positional;
    std::optional<std::string> db;
};

Result<CloudArgs> parse_args(const Words& words) {
    CloudArgs a;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--db") {
            if (++i == words.size()) return Error("--db requires a path");
            a.db = words[i];
        } else if (looks_like_flag(w)) {
            return Error(fmt::format("unknown flag: {}\n{}", w, kUsage));
        } else {
            a.positional.push_back(w);
        }
    }
    return a;
}

// QUORVEL_ADMIN_TOKEN from the environment, trimmed, when it holds one; else
// the HTTP server's token from the environment.
std::optional<std::string> admin_token() {
    if (const auto v = env::utf8("QUORVEL_ADMIN_TOKEN")) {
        std::string t = text::trim(*v);
        if (!t.empty()) return t;
    }
    return env_auth_token();
}

std::string without_trailing_slashes(std::string_view url) {
    while (url.ends_with('/')) url.remove_suffix(1);
    return std::string(url);
}

// "{server}/agents/{agent}": the agent's area, the id as one path segment.
std::string agent_url(std::string_view server, std::string_view agent) {
    return fmt::format("{}/agents/{}", server, url::percent_encode_segment(agent));
}

// One admin request. Errors: "sync server unreachable" (cause: the client's).
Result<http::Response> admin_request(http::Method method, std::string url, const std::optional<std::string>& token) {
    http::Request req;
    req.url = std::move(url);
    req.bearer = token;
    auto resp = http::send(method, req, http_client());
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

Status run_list(const std::vector<std::string>& pos, const std::optional<std::string>& token, const Io& io) {
    if (pos.size() < 2) return Error(fmt::format("{}\n{}", kUsageList, kUsage));
    const std::string server = without_trailing_slashes(pos[1]);
    QV_TRY(resp, admin_request(http::Method::Get, server + "/agents", token));
    if (!resp.success()) return refusal("list", resp);
    QV_TRY(body, json_body(resp));
    const json::Json* agents = nullptr;
    if (auto it = body.find("agents"); body.is_object() && it != body.end() && it->is_array()) agents = &*it;
    if (agents == nullptr || agents->empty()) {
        io.out << fmt::format("(no agents registered on {})\n", server);
        return Status::Ok();
    }
    io.out << fmt::format("agents on {}:\n", server);
    for (const auto& a : *agents) {
        const json::Json* id = nullptr;
        bool provisioned = false;
        if (a.is_object()) {
            if (auto it = a.find("agent_id"); it != a.end() && it->is_string()) id = &*it;
            auto has = a.find("has_token");
            provisioned = has != a.end() && has->is_boolean() && has->get<bool>();
        }
        io.out << fmt::format("  {} (token: {})\n", id ? id->get_ref<const std::string&>() : "?",
                              provisioned ? "provisioned" : "none");
    }
    return Status::Ok();
}

Status run_register(const std::vector<std::string>& pos, const fs::path& state, const std::optional<std::string>& token,
                    const Io& io) {
    if (pos.size() < 3) return Error(fmt::format("{}\n{}", kUsageRegister, kUsage));
    const std::string& agent = pos[1];
    const std::string server = without_trailing_slashes(pos[2]);
    // A configuration that could not take the entry would lose the minted
    // token, and the server has by then replaced the old one.
    QV_CHECK(load_repo_config_for_update(state));
    const std::string area = agent_url(server, agent);
    QV_TRY(resp, admin_request(http::Method::Post, area + "/register", token));
    if (!resp.success()) return refusal("register", resp, kRegisterHint);
    QV_TRY(body, json_body(resp));
    auto minted = body.is_object() ? body.find("token") : body.end();
    if (!body.is_object() || minted == body.end() || !minted->is_string()) {
        return Error("register response missing token");
    }
    QV_CHECK(ensure_repo_dirs(state));
    QV_CHECK(set_remote_entry(state, agent, json::Json{{"url", area}, {"token", *minted}}));
    auto rotated = body.find("rotated");
    const bool was_rotated = rotated != body.end() && rotated->is_boolean() && rotated->get<bool>();
    io.out << fmt::format("registered agent '{}' \u2192 {} (token saved; rotated: {})\n", agent, area, was_rotated)
           << fmt::format("  now: commit -m \u2026 && push {}\n", agent);
    return Status::Ok();
}

Status run_revoke(const std::vector<std::string>& pos, const fs::path& state, const std::optional<std::string>& token,
                  const Io& io) {
    if (pos.size() < 3) return Error(fmt::format("{}\n{}", kUsageRevoke, kUsage));
    const std::string& agent = pos[1];
    const std::string server = without_trailing_slashes(pos[2]);
    QV_CHECK(load_repo_config_for_update(state));
    QV_TRY(resp, admin_request(http::Method::Delete, agent_url(server, agent) + "/token", token));
    if (!resp.success()) return refusal("revoke", resp);
    QV_TRY(config, load_repo_config_for_update(state));
    if (json::Json* remotes = remotes_entry(config); remotes != nullptr && remotes->is_object()) remotes->erase(agent);
    QV_CHECK(save_repo_config(state, config));
    io.out << fmt::format("revoked token for agent '{}' and dropped the local remote\n", agent);
    return Status::Ok();
}

Status run(const CloudArgs& a, const Io& io) {
    const fs::path state = state_dir(db_path_or_default(a.db));
    const std::optional<std::string> token = admin_token();
    const auto& pos = a.positional;
    if (pos.empty()) return Error(std::string(kUsage));
    if (pos[0] == "list") return run_list(pos, token, io);
    if (pos[0] == "register") return run_register(pos, state, token, io);
    if (pos[0] == "revoke") return run_revoke(pos, state, token, io);
    return Error(fmt::format("unknown cloud subcommand: {} (register|list|revoke)\n{}", pos[0], kUsage));
}

}  // namespace

CommandResult cmd_cloud(const Words& words, const Io& io) {
    auto args = parse_args(words);
    if (!args.ok()) return args.error();
    return run(*args, io);
}

}  // namespace qv::cli::commands::git
