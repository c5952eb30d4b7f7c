/*
 * Brings the database up to a remote's head through pull_from_remote and prints one of three
 * outcomes. The two outcomes that bring nothing new end early, so the counts, the import figures
 * and the backup line are printed only after a real update.
 */
#include <fmt/format.h>

#include "cli/commands/db_path.h"
#include "cli/commands/snapshot/commands.h"
#include "cli/commands/snapshot/words.h"
#include "corelib/snapshot_repo/pull.h"

namespace qv::cli::commands::git {

CommandResult cmd_pull(const Words& words, const Io& io) {
    QV_TRY(args, read_db_and_argument(words));
    // The argument may be absent here, unlike in checkout and clone; it is passed on as an
    // optional, and pull_from_remote settles which remote is meant.
    QV_TRY(r, pull_from_remote(db_path_or_default(args.db), args.argument));
    if (r.outcome == PullReport::Outcome::RemoteEmpty) {
        io.out << "nothing to pull (remote is empty)\n";
        return Status::Ok();
    }
    if (r.outcome == PullReport::Outcome::UpToDate) {
        io.out << "already up to date\n";
        return Status::Ok();
    }
    const io::ImportReport& i = r.imported;
    io.out << fmt::format("pulled {} commit(s) \u2192 working tree updated (edges {}, meta_edges {}, chunks {})\n",
                          r.commits, r.counts.edges, r.counts.meta_edges, r.counts.chunks)
           << fmt::format("  imported {} \u00b7 aligned {} \u00b7 skipped_duplicate {} \u00b7 skipped_invalid {}\n",
                          i.imported, i.aligned, i.skipped_duplicate, i.skipped_invalid);
    if (r.backup) io.out << fmt::format("  pre-pull backup: {}\n", r.backup->string());
    // The note on uncommitted records is left out when the report says there was no local head.
    if (r.had_local_head)
        io.out << "  local-only uncommitted records (if any) are preserved; commit to snapshot them\n";
    return Status::Ok();
}

}  // namespace qv::cli::commands::git
