/*
 * Sends local commits to a remote through push_to_remote and prints one line for the outcome. The
 * argument may be absent and is passed on as it is.
 */
#include <fmt/format.h>

#include "cli/commands/db_path.h"
#include "cli/commands/snapshot/commands.h"
#include "cli/commands/snapshot/words.h"
#include "corelib/snapshot_repo/push.h"

namespace qv::cli::commands::git {

CommandResult cmd_push(const Words& words, const Io& io) {
    QV_TRY(args, read_db_and_argument(words));
    QV_TRY(r, push_to_remote(db_path_or_default(args.db), args.argument));
    // Having nothing to send counts as success: all three cases reach the Ok below, and real
    // failures have already returned from push_to_remote.
    switch (r.outcome) {
        case PushReport::Outcome::NoCommits: io.out << "nothing to push (no commits)\n"; break;
        case PushReport::Outcome::UpToDate: io.out << "everything up-to-date\n"; break;
        case PushReport::Outcome::Pushed:
            io.out << fmt::format("pushed {} commit(s) \u2192 {}\n", r.commits, r.remote);
            break;
    }
    return Status::Ok();
}

}  // namespace qv::cli::commands::git
