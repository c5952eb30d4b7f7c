/*
 * Maps the first word of the command line to a handler and runs it, falling back to an MCP server
 * on standard input and output. run_command is the outer layer: it looks the word up, checks the
 * database environment where needed, runs the handler directly or through dispatch, and turns the
 * result into output and an exit code. dispatch repeats the lookup through find_command, which
 * hides the words marked before_dispatch. Both lookups read the same static table, so a new
 * command needs only a row there.
 */
#include "cli/dispatch.h"

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "cli/bench/bench_compaction.h"
#include "cli/bench/bench_tokens.h"
#include "cli/bench_agent/bench_agent.h"
#include "cli/commands/config_cmds.h"
#include "cli/commands/db_path.h"
#include "cli/commands/distill.h"
#include "cli/commands/drift.h"
#include "cli/commands/embed_backfill.h"
#include "cli/commands/extract.h"
#include "cli/commands/help.h"
#include "cli/commands/http/http.h"
#include "cli/commands/judge.h"
#include "cli/commands/link.h"
#include "cli/commands/migrate.h"
#include "cli/commands/novelty.h"
#include "cli/commands/polarity.h"
#include "cli/commands/reasoning.h"
#include "cli/commands/refute.h"
#include "cli/commands/resolve_updates.h"
#include "cli/commands/restore.h"
#include "cli/commands/share/commands.h"
#include "cli/commands/sleep.h"
#include "cli/commands/snapshot/cloud.h"
#include "cli/commands/snapshot/commands.h"
#include "cli/commands/snapshot/session_commit.h"
#include "cli/commands/stats.h"
#include "cli/commands/wiki.h"
#include "cli/server/stdio.h"
#include "corelib/maintenance/common.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/prewarm.h"
#include "corelib/util/log.h"
#include "corelib/util/work_label.h"

namespace qv::cli {

namespace {

constexpr std::string_view kTarget = "quorvel_cli::commands::misc";

// Every command of the `quorvel` command line: one entry per word, its handler
// in cli/commands/. A body that takes no words ignores them.
const std::vector<Command>& command_table() {
    // The two flags after the handler are before_dispatch and reads_db_path, in that order; rows
    // without them take the defaults of Command. The table is built on first use and never
    // changed, so the pointers that lookup and find_command return into it stay valid.
    static const std::vector<Command> kTable = {
        {"-h", commands::cmd_help, false, false},
        {"help", commands::cmd_help, false, false},
        {"--help", commands::cmd_help, false, false},
        {"setconfig", commands::cmd_setconfig, true, false},
        {"getconfig", commands::cmd_getconfig, true, false},
        {"config-path", commands::cmd_config_path, true, false},
        {"bench-tokens", bench::cmd_bench_tokens},
        {"bench-compaction", bench::cmd_bench_compaction},
        {"bench-agent", bench_agent::cmd_bench_agent},
        {"sleep", commands::cmd_sleep},
        {"http", commands::misc::cmd_http},
        {"link", commands::cmd_link},
        {"refute", commands::cmd_refute},
        {"resolve-updates", commands::cmd_resolve_updates},
        {"polarity", commands::cmd_polarity},
        {"novelty", commands::cmd_novelty},
        {"extract", commands::misc::cmd_extract},
        {"judge", commands::cmd_judge},
        {"reasoning", commands::cmd_reasoning},
        {"export", commands::io::cmd_export},
        {"import", commands::io::cmd_import},
        {"wiki", commands::cmd_wiki},
        {"commit", commands::git::cmd_commit},
        {"session-commit", commands::git::cmd_session_commit},
        {"cloud", commands::git::cmd_cloud},
        {"log", commands::git::cmd_log},
        {"checkout", commands::git::cmd_checkout},
        {"remote", commands::git::cmd_remote},
        {"push", commands::git::cmd_push},
        {"pull", commands::git::cmd_pull},
        {"clone", commands::git::cmd_clone},
        {"drift", commands::cmd_drift},
        {"stats", commands::cmd_stats},
        {"migrate", commands::cmd_migrate},
        {"restore", commands::cmd_restore},
        {"distill", commands::cmd_distill},
        {"embed", commands::cmd_embed},
    };
    return kTable;
}

}  // namespace

const Command* lookup(std::string_view word) {
    for (const auto& c : command_table()) {
        if (c.word == word) return &c;
    }
    return nullptr;
}

const Handler* find_command(std::string_view word) {
    const Command* c = lookup(word);
    // A word marked before_dispatch gives null here, as an unknown word does, so dispatch would
    // start the server for it. run_command therefore has to run such commands itself.
    return c != nullptr && !c->before_dispatch ? &c->run : nullptr;
}

CommandResult dispatch(const std::vector<std::string>& args, const Io& io) {
    if (args.empty()) return run_stdio();
    const Handler* h = find_command(args[0]);
    if (h == nullptr) return run_stdio();
    // Skipping the first element is valid because the empty list has already returned above.
    Words words(args.begin() + 1, args.end());
    return (*h)(words, io);
}

int run_command(const std::vector<std::string>& args, const Io& io) {
    const Command* c = args.empty() ? nullptr : lookup(args[0]);
    // Whom writers waiting behind this command's writes wait for.
    const WorkLabel label(c != nullptr ? std::string_view(args[0]) : std::string_view());
    // An unusable QUORVEL_DB stops every command that reads the database
    // path, before any store is opened.
    Status env = c == nullptr || c->reads_db_path ? check_db_env() : Status::Ok();
    // The environment error comes first, and only one arm is evaluated, so no handler runs after a
    // failed check. For an unknown word such as "foo", c is null: the check still applies, since
    // dispatch will fall back to run_stdio, which opens the default database. Commands with
    // reads_db_path false, such as setconfig, skip the check and still work when QUORVEL_DB is
    // unusable.
    CommandResult result = !env.ok()                            ? CommandResult(env.error())
                           : c != nullptr && c->before_dispatch ? c->run(Words(args.begin() + 1, args.end()), io)
                                                                : dispatch(args, io);
    // Flushed before the error is written, so that on a shared terminal the error follows the
    // command's own lines.
    io.out.flush();
    if (result.error()) io.err << result.error()->to_string() << '\n';
    io.err.flush();
    return result.code();
}

Status run_stdio() {
    auto path = default_db_path();
    // The directory has to exist before the store can create its file in it.
    QV_CHECK(ensure_parent_dir(path));
    log::info(kTarget, fmt::format("Opening quorvel DB at {}", path.string()));
    QV_TRY(store, store::CausalStore::open_for_prewarm(path));
    // Counted while this function still owns the store, which is moved into the memory below. The
    // count serves only the log line, so a failure is logged as 0 and does not stop the server.
    auto edges = commands::count_edges(store);
    log::info(kTarget, fmt::format("Quorvel ready: {} existing edges", edges ? *edges : 0));
    auto memory = memory::Memory::create(std::move(store), "mcp-stdio");
    // Started before serving, because the next line moves the memory into the server.
    memory::start_prewarm(memory);
    return server::serve_stdio(std::move(memory));
}

}  // namespace qv::cli
