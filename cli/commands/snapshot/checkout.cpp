/*
 * Restores the commit named by the one argument through checkout_commit and reports the restored
 * counts. All the work is done before the first line is printed, so a failed checkout returns its
 * error with no report.
 */
#include <fmt/format.h>

#include "cli/commands/db_path.h"
#include "cli/commands/snapshot/commands.h"
#include "cli/commands/snapshot/words.h"
#include "corelib/snapshot_repo/checkout.h"

namespace qv::cli::commands::git {

CommandResult cmd_checkout(const Words& words, const Io& io) {
    QV_TRY(a, read_db_and_argument(words));
    if (!a.argument) return Error("checkout requires a <commit> argument (hash, HEAD, or HEAD~N)");
    QV_TRY(r, checkout_commit(db_path_or_default(a.db), *a.argument));
    io.out << fmt::format("checkout {} \u2014 {}  (edges {}, meta_edges {}, chunks {} restored)\n",
                          short_hash(r.target), r.message, r.counts.edges, r.counts.meta_edges, r.counts.chunks)
           << fmt::format("  imported {}\n", r.imported);
    if (r.backup) io.out << fmt::format("  pre-checkout backup: {}\n", r.backup->string());
    // A zero import count gets a remark only when has_records is set; otherwise the zero stands
    // without one.
    if (r.imported == 0 && r.has_records) {
        io.out << "  (snapshot restored; import reported 0 \u2014 re-import deduped against nothing on a fresh DB, "
                  "check counts above)\n";
    }
    return Status::Ok();
}

}  // namespace qv::cli::commands::git
