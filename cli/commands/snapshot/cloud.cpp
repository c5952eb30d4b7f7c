/*
 * Sends one administrative request to a sync server and prints the result. The words are split
 * into positionals and a database path, and the first positional picks the handler. The state
 * directory and the admin token are worked out once and handed down; listing needs only the token.
 * Each handler checks its own word count first and prints its report only after the request
 * succeeded.
 */
#include "cli/commands/snapshot/cloud.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/commands/db_path.h"
#include "cli/commands/shared.h"
#include "corelib/snapshot_repo/cloud_admin.h"
#include "corelib/snapshot_repo/state_dir.h"

namespace qv::cli::commands::git {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage =
    "Usage: quorvel cloud register <agent_id> <server-url> [--db P]\n"
    "       quorvel cloud list <server-url> [--db P]\n"
    "       quorvel cloud revoke <agent_id> <server-url> [--db P]";
// The short form of the subcommand heads the error for a missing word, and the full usage text
// follows on the next lines.
constexpr std::string_view kUsageList = "Usage: quorvel cloud list <server-url>";
constexpr std::string_view kUsageRegister = "Usage: quorvel cloud register <agent_id> <server-url>";
constexpr std::string_view kUsageRevoke = "Usage: quorvel cloud revoke <agent_id> <server-url>";

struct CloudArgs {
    std::vector<std::string> positional;
    std::optional<std::string> db;
};

// The subcommand itself stays at positional[0]. With `register a1 URL --db P`, positional holds
// three words and db holds P, wherever --db stood among them.
Result<CloudArgs> parse_args(const Words& words) {
    CloudArgs a;
    for (size_t i = 0; i < words.size(); ++i) {
        QV_TRY(is_db, read_db_option(words, i, a.db, {}));
        if (is_db) continue;
        // Comes after the --db test, which would otherwise be refused here as an unknown flag.
        if (looks_like_flag(words[i])) return unknown_flag(words[i], kUsage);
        a.positional.push_back(words[i]);
    }
    return a;
}

Status run_list(const std::vector<std::string>& pos, const std::optional<std::string>& token, const Io& io) {
    // The count includes the word `list`, so two words are the least that name a server.
    if (pos.size() < 2) return Error(fmt::format("{}\n{}", kUsageList, kUsage));
    const std::string server = without_trailing_slashes(pos[1]);
    QV_TRY(agents, list_agents(server, token));
    if (agents.empty()) {
        io.out << fmt::format("(no agents registered on {})\n", server);
        return Status::Ok();
    }
    io.out << fmt::format("agents on {}:\n", server);
    for (const auto& a : agents) {
        // An agent listed without an id is shown as "?" so that its token state still appears.
        io.out << fmt::format("  {} (token: {})\n", a.agent_id.value_or("?"), a.provisioned ? "provisioned" : "none");
    }
    return Status::Ok();
}

Status run_register(const std::vector<std::string>& pos, const fs::path& state, const std::optional<std::string>& token,
                    const Io& io) {
    // `register a1` gives a count of 2 and stops here; pos[1] and pos[2] may be read only after
    // this test.
    if (pos.size() < 3) return Error(fmt::format("{}\n{}", kUsageRegister, kUsage));
    const std::string& agent = pos[1];
    // Both words are tested before the request, so one that is not UTF-8 fails while the server is
    // still unasked.
    QV_CHECK(require_utf8_word("agent id", agent));
    QV_CHECK(require_utf8_word("server URL", pos[2]));
    QV_TRY(r, register_agent(state, agent, without_trailing_slashes(pos[2]), token));
    io.out << fmt::format("registered agent '{}' \u2192 {} (token saved; rotated: {})\n", agent, r.area, r.rotated)
           << fmt::format("  now: commit -m \u2026 && push {}\n", agent);
    return Status::Ok();
}

Status run_revoke(const std::vector<std::string>& pos, const fs::path& state, const std::optional<std::string>& token,
                  const Io& io) {
    if (pos.size() < 3) return Error(fmt::format("{}\n{}", kUsageRevoke, kUsage));
    const std::string& agent = pos[1];
    // An error returns from here, so the line below is printed only when revoke_agent reported
    // success.
    QV_CHECK(revoke_agent(state, agent, without_trailing_slashes(pos[2]), token));
    io.out << fmt::format("revoked token for agent '{}' and dropped the local remote\n", agent);
    return Status::Ok();
}

Status run(const CloudArgs& a, const Io& io) {
    const fs::path state = state_dir(db_path_or_default(a.db));
    const std::optional<std::string> token = admin_token();
    const auto& pos = a.positional;
    if (pos.empty()) return Error(std::string(kUsage));
    // Listing leaves before the check of the state directory, so a directory that fails it does
    // not stop a list.
    if (pos[0] == "list") return run_list(pos, token, io);
    // Both keep the agent's remote in the state directory.
    QV_CHECK(check_state_dir(state));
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
