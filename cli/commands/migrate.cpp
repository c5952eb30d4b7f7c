#include "cli/commands/migrate.h"

#include <fmt/format.h>

#include "cli/commands/db_path.h"
#include "cli/commands/shared.h"
#include "corelib/maintenance/migrate.h"

namespace qv::cli::commands {

namespace {

constexpr std::string_view kUsage = "Usage: quorvel migrate [--db <PATH>]";
constexpr std::string_view kReport =
    "=== Schema migration ===\nDB: {}\nuser_version before: {}\nuser_version after:  {}\n";
constexpr std::string_view kUpToDate = "(already up to date)\n";

}  // namespace

CommandResult cmd_migrate(const Words& words, const Io& io) {
    QV_TRY(args, parse_db_and_dry_run(words, kUsage));
    QV_CHECK(ensure_parent_dir(args.db));
    QV_TRY(run, migrate_database(args.db));
    io.out << fmt::format(kReport, args.db.string(), run.before, run.after);
    if (run.before == run.after) io.out << kUpToDate;
    return Status::Ok();
}

}  // namespace qv::cli::commands
