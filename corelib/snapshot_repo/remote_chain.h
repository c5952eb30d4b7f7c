// The steps pull and clone share: walking a remote's chain, storing its
// objects locally, backing up the database and importing commits in order.
// Every object from a remote is verified against its name before it is
// stored or imported, and every walk keeps the hashes it has seen, so a
// remote cannot plant a bad object or loop a walk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corelib/share/import.h"
#include "corelib/snapshot_repo/remote.h"
#include "corelib/snapshot_repo/store_snapshot.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

// Namespace commands::git: the name the snapshot commands give these functions.
namespace qv::cli::commands::git {

// The remote's commits from its head back to `stop` (not included) or to
// its first commit, each fetched and verified.
struct RemoteChain {
    std::vector<std::string> oldest_first;
    bool met_stop = false;  // the walk reached `stop`
    CommitMeta head;        // the head's meta line (unset when head == stop)
};
// Errors: fetch_commit_meta's, "commit history loops back to commit {:.8}".
Result<RemoteChain> walk_remote_chain(const Remote& remote, const std::string& head,
                                      const std::optional<std::string>& stop);

// Stores each listed object the state directory lacks, fetched and
// verified against its name first. The first failure ends it; objects
// stored before stay (each is whole and verified).
Status ensure_local_object(const Remote& remote, const std::filesystem::path& state,
                           const std::vector<std::string>& hashes);

// Imports each listed commit, oldest first, with alignment and repeated
// records kept as rows of their own (a retired copy of a lesson beside its
// live one keeps both), after fetching and verifying it again; returns the
// summed counts. Commits imported
// before a failure stay. Errors: fetch_commit's, "unsupported commit
// format_version {}", the importer's.
Result<io::ImportReport> apply_commit(const store::CausalStore& store, const Remote& remote,
                                      const std::vector<std::string>& hashes);

}  // namespace qv::cli::commands::git
