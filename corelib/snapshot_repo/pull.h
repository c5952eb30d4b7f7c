// `pull`: fast-forward only. Fetches and verifies the remote commits after
// the local head, stores them, backs the database up, imports them oldest
// first with alignment and moves the head last.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "corelib/share/import.h"
#include "corelib/snapshot_repo/store_snapshot.h"
#include "corelib/util/result.h"

// Namespace commands::git: the name the snapshot commands give this step.
namespace qv::cli::commands::git {

struct PullReport {
    enum class Outcome {
        RemoteEmpty,  // the remote has no head
        UpToDate,     // nothing after the local head (or the remote is behind it)
        Pulled,
    };
    Outcome outcome = Outcome::UpToDate;
    size_t commits = 0;                           // commits imported
    Counts counts;                                // the store's counts afterwards
    io::ImportReport imported;                    // summed over the commits
    std::optional<std::filesystem::path> backup;  // the pre-pull copy, when one was made
    bool had_local_head = false;
};

// Pulls from the remote `remote_arg` names (resolve_remote) into the
// database `db` and its state directory. Errors: resolve_remote's, "remote
// directory {} does not exist", the transport's, a diverged history ("histories
// diverged: local HEAD {:.8} is not on the remote's chain …"), the store's,
// apply_commit's; the head does not move then.
Result<PullReport> pull_from_remote(const std::filesystem::path& db, const std::optional<std::string>& remote_arg);

}  // namespace qv::cli::commands::git
