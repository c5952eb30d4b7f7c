// `clone`: a new database from a remote's whole history, built beside the
// target path and renamed into place last; the remote is saved as "origin".
// A clone that fails before the database is in place leaves no database and
// removes the directories it created (the state directory among them).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "corelib/share/import.h"
#include "corelib/snapshot_repo/store_snapshot.h"
#include "corelib/store/edges.h"
#include "corelib/util/result.h"

// Namespace commands::git: the name the snapshot commands give this step.
namespace qv::cli::commands::git {

struct CloneReport {
    std::string agent_id;  // the author of the remote's head
    std::string head;      // the remote's head, now the local one
    std::string origin;    // the remote's label
    io::ImportReport imported;
    Counts counts;
    std::vector<store::LessonTexts> lessons;  // recent_lessons of the new store
};

// Clones `source` (an http(s) URL, a configured remote or agent name, or a
// path) into the new database `db`, creating its directory. Errors:
// "refusing to clone over existing DB {db}", check_state_dir's (a state
// directory another user made, or a link), "'{source}' is neither a
// path/URL nor a registered agent — …", "nothing to clone (remote is
// empty): {label}", the configuration's, the transport's, the import's,
// store::open_built's and check_still_whole's (the built file removed,
// replaced or truncated before it took its name).
Result<CloneReport> clone_remote(const std::filesystem::path& db, const std::string& source);

// Decision and outcome of the three newest live edges (clone's summary).
Result<std::vector<store::LessonTexts>> recent_lessons(const store::CausalStore& store);

}  // namespace qv::cli::commands::git
