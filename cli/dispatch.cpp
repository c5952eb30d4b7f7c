#include "cli/dispatch.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "cli/db_path.h"
#include "cli/server/stdio.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/prewarm.h"
#include "corelib/store/edges.h"
#include "corelib/util/log.h"

namespace qv::cli {

namespace {

constexpr std::string_view kTarget = "quorvel_cli::commands::misc";

const std::string_view kHelp =
    "quorvel — CLI and MCP server\n"
    "\n"
    "Usage: quorvel [COMMAND] [ARGS]\n"
    "\n"
    "Server modes (default: MCP over stdio):\n"
    "  (no args)              MCP server via stdio\n"
    "  http [--port N] [--host H]  MCP server over HTTP\n"
    "                           (set QUORVEL_HTTP_AUTH_TOKEN to\n"
    "                            protect /metrics and /debug/*)\n"
    "\n"
    "Configuration:\n"
    "  setconfig K=V [K=V...] write config keys (empty value deletes)\n"
    "  getconfig             list configured values (*_KEY / *_TOKEN masked)\n"
    "  config-path           print the config file path\n"
    "\n"
    "Extraction & maintenance:\n"
    "  extract <session-dir>   one-shot extraction from session logs\n"
    "  judge <session-dir>    extract + LLM judge\n"
    "  reasoning <session-dir> extract reasoning-level decisions via LLM\n"
    "  distill <session.json|dir> [--dry-run]  LLM distill into all memory layers\n"
    "  link                   connect flat decisions into multi-hop chains\n"
    "  sleep [--db P] [--dry-run]   offline consolidation cycle\n"
    "  restore <edge_id> [--db P]   roll back a supersession\n"
    "  novelty <decision> <actual> [--mode entropy|prediction_gap|hybrid]\n"
    "  migrate [--db P]       schema migration check\n"
    "  embed [--db P] [--limit N]   backfill edge embeddings\n"
    "  polarity [--db P] [--limit N]  backfill outcome polarity\n"
    "  resolve-updates        LLM update-resolver for falsified lessons\n"
    "  refute                 graph-structural refutation on all edges\n"
    "  drift [--json] [--days N]  long-horizon drift report (bias/trend/propagation)\n"
    "  stats [--db P]         store overview (size, layers, recency)\n"
    "\n"
    "Share & export:\n"
    "  export <file.jsonl>    share quorvel across agents\n"
    "  import <file.jsonl>    import shared quorvel\n"
    "  wiki [--out dir] [--format obsidian|html]  export as vault/HTML graph\n"
    "\n"
    "Memory git sync (snapshot versioning + cross-location sync):\n"
    "  commit -m <msg>       snapshot the whole store (full truth incl.\n"
    "                         invalidated; originals kept, no redact)\n"
    "  log [--oneline]       walk the commit chain (no DB open)\n"
    "  push [<remote|path>]  upload local commits (fast-forward checked)\n"
    "  pull [<remote|path>]  import remote commits (idempotent)\n"
    "  clone <path|remote>   fresh DB from a remote + set origin\n"
    "  checkout <hash|HEAD|HEAD~N>  hard-reset DB to a snapshot\n"
    "  remote add|list|remove <name> [<path>]  named remotes\n"
    "  cloud register <agent_id> <server-url>  mint agent token + save remote\n"
    "  cloud list <server-url>                 list registered agents\n"
    "  cloud revoke <agent_id> <server-url>    revoke agent token\n"
    "  session-commit [<session>] [--push R]    snapshot + push a session's\n"
    "                                          lessons (auto-commit hook)\n"
    "    (state in <db>.qv/; commits are sha256 content-addressed)\n"
    "\n"
    "Benchmarks:\n"
    "  bench-compaction       compaction-degradation bench\n"
    "  bench-agent            ablation with/without quorvel\n"
    "  bench-tokens           token-efficiency benchmark\n"
    "\n"
    "DB: $QUORVEL_DB, default ~/.local/share/quorvel/quorvel.db\n";

// One write(2) where the system allows it, so readers of a pipe get the
// text whole.
Status print_help(const Words&) {
    std::fflush(stdout);
    std::string_view rest = kHelp;
    while (!rest.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // a closed stdout loses only the help text
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    return Status::Ok();
}

struct Command {
    std::string_view word;
    Handler run;
};

// Every client blocks its own thread, so each command is a plain call on the
// caller's thread. One entry per word; a body that takes no words is wrapped:
// {"link", [](const Words&) { return commands::cmd_link(); }}.
const std::vector<Command>& command_table() {
    static const std::vector<Command> table = {
        {"-h", print_help},
        {"help", print_help},
        {"--help", print_help},
    };
    return table;
}

}  // namespace

const std::string_view kHelpText = kHelp;

const Handler* find_command(std::string_view word) {
    for (const auto& c : command_table()) {
        if (c.word == word) return &c.run;
    }
    return nullptr;
}

Status dispatch(const std::vector<std::string>& args) {
    if (args.empty()) return run_stdio();
    const Handler* h = find_command(args[0]);
    if (h == nullptr) return run_stdio();
    Words words(args.begin() + 1, args.end());
    return (*h)(words);
}

Status run_stdio() {
    auto path = default_db_path();
    QV_CHECK(ensure_parent_dir(path));
    log::info(kTarget, fmt::format("Opening quorvel DB at {}", path.string()));
    QV_TRY(store, open_store(path));
    auto edges = store::count_edges(store);
    log::info(kTarget, fmt::format("Quorvel ready: {} existing edges", edges ? *edges : 0));
    auto memory = memory::Memory::create(std::move(store), "mcp-stdio");
    memory::start_prewarm(memory);
    return server::serve_stdio(std::move(memory));
}

}  // namespace qv::cli
