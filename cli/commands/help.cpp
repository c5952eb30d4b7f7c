#include "cli/commands/help.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

namespace qv::cli::commands {

const std::string_view kHelpText =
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

CommandResult cmd_help(const Words&, const Io& io) {
    if (&io.out != &std::cout) {
        io.out << kHelpText;
        return Status::Ok();
    }
    std::cout.flush();
    std::fflush(stdout);
    std::string_view rest = kHelpText;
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

}  // namespace qv::cli::commands
