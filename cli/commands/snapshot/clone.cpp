/*
 * Builds a database from a remote through clone_remote, then prints its counts, the head, the
 * saved origin and the recent lessons. Nothing is printed until the whole clone has succeeded.
 */
#include <fmt/format.h>

#include "cli/commands/db_path.h"
#include "cli/commands/snapshot/commands.h"
#include "cli/commands/snapshot/words.h"
#include "corelib/snapshot_repo/clone.h"

namespace qv::cli::commands::git {

CommandResult cmd_clone(const Words& words, const Io& io) {
    QV_TRY(args, read_db_and_argument(words));
    if (!args.argument) return Error("clone requires a <path|remote> argument");
    // Tested ahead of clone_remote, so a word that is not UTF-8 fails before the clone starts.
    QV_CHECK(require_utf8_word(kRemoteWord, *args.argument));  // saved as origin
    QV_TRY(r, clone_remote(db_path_or_default(args.db), *args.argument));
    const Counts& c = r.counts;
    io.out << fmt::format("Cloned agent {} \u00b7 edges {} \u00b7 meta_edges {} \u00b7 chunks {}\n", r.agent_id,
                          c.edges, c.meta_edges, c.chunks)
           << fmt::format("  imported {} \u00b7 HEAD {}\n", r.imported.imported, short_hash(r.head))
           << fmt::format("  origin \u2192 {}\n", r.origin);
    // A clone without lessons is still a success, so it gets a placeholder line and not an error.
    if (r.lessons.empty()) {
        io.out << "  (no lessons yet)\n";
    } else {
        io.out << "  recent lessons:\n";
        for (const auto& l : r.lessons) io.out << fmt::format("    \u00b7 {} \u2192 {}\n", l.decision, l.outcome);
    }
    return Status::Ok();
}

}  // namespace qv::cli::commands::git
