// `checkout`: rebuilds a database from one of its commits. The commit is
// built into a temporary file beside the database first, which the run
// claims for its whole life (util/run_claim.h), every lesson the live file
// holds keeping its id there and every other one taking an id above all the
// file handed out; the built file is reopened once, without being created,
// and its rows checked against what the import wrote; then, under one
// write lock on the live file, the database is copied (online backup, committed log content
// included) to a backup that is named backups/pre-checkout-{secs}.db, or a
// free name beside it when that one is taken, once it is whole, and the
// rebuilt content is installed with the online backup, its id counters
// raised to the live file's and its new lessons moved above ids the file
// handed out meanwhile. Other processes may have the file open throughout:
// a write they commit is in the backup or on the new content, and an id
// the file handed out names the same lesson afterwards or nothing. The
// head moves last. What runs killed midway left is removed first. A
// database path that is a link means the file it names; the link stays.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corelib/snapshot_repo/store_snapshot.h"
#include "corelib/store/built_file.h"
#include "corelib/util/result.h"

// Namespace commands::git: the name the snapshot commands give this step.
namespace qv::cli::commands::git {

// Steps of checkout_commit (util/test_steps.h) before those of the
// install (store::replace_content), after the temporary database is claimed
// (store::kStepRunFileClaimed): the commit imported into it, which is still
// open; that database built and closed; reopened on the file built and its
// rows checked (store::open_built). A clone (clone.h) reaches the same steps
// as it builds its database, the last one right before the file built
// takes the database's name.
inline constexpr std::string_view kStepRebuildImported = "rebuild imported";
inline constexpr std::string_view kStepRebuilt = "rebuilt";
inline constexpr std::string_view kStepBuiltChecked = store::kStepBuiltChecked;

struct CheckoutReport {
    std::string target;                           // the commit checked out
    std::string message;                          // its message
    bool has_records = false;                     // its snapshot holds records
    uint64_t imported = 0;                        // the import's count
    Counts counts;                                // the rebuilt store's counts
    std::optional<std::filesystem::path> backup;  // the pre-checkout copy, when a database was there
};

// Checks out `ref` (HEAD, HEAD~N, a full hash, or a prefix of 8+ hex
// characters) over the database `db`. Errors: check_state_dir's (a state
// directory that is a link or not the memory's own), "not a memory repo (no
// .qv state next to {db}); commit first", "no commits yet (HEAD is unborn)",
// "commit reference too short: '{}' (…)", "expected HEAD or HEAD~N", "HEAD~N
// walks past the first commit", "commit '{:.8}' not found locally (pull
// first?)", "ambiguous commit prefix …", read_commit's, the import's,
// "could not write the new content of {db}: {why}" (the temporary file
// could not be written), "{temp} was removed while the run built it; nothing
// replaced" and the other errors of store::open_built (the built file
// removed, replaced, truncated or not holding what was written; the run's
// names all taken: claim_run_file's), "could not write
// {backup}: {why}", "lock {db}: …" (a lock held past the busy timeout,
// say), "install {db}: …"; the database
// and head are unchanged then, and neither the temporary file, a backup,
// nor a companion file the run made is left.
Result<CheckoutReport> checkout_commit(const std::filesystem::path& db, const std::string& ref);

}  // namespace qv::cli::commands::git
