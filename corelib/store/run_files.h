// The files a run on a database makes beside it: the database it builds to
// install (checkout, restore, clone) and the backup restore writes, before
// they are whole, each claimed by the run for its whole life
// (util/run_claim.h); what a run killed midway left of them; and the
// companion files its connections made when they failed as they opened the
// database.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/util/result.h"
#include "corelib/util/run_claim.h"

namespace qv::store {

// The step (util/test_steps.h) of claim_run_file_beside once the file is
// claimed, before anything is written into it.
inline constexpr std::string_view kStepRunFileClaimed = "run file claimed";

// Claims the run file ".{name}.{purpose}-{pid}" (files::claim_run_file) in
// the directory of the database `db` ("." when the path has none), `name`
// its file name ("quorvel.db" when the path has none): an empty file the
// run builds in, with the permissions of `db` (files::claim_run_file).
// Error: "could not write {what}: {why}" (the system's text).
Result<std::unique_ptr<files::RunClaim>> claim_run_file_beside(const std::filesystem::path& db,
                                                               std::string_view purpose, std::string_view what);

// Where claim_run_file_beside claims its file: the directory and the name
// that files::claim_run_file takes.
struct RunPlace {
    std::filesystem::path dir;
    std::string name;
};
RunPlace run_place_beside(const std::filesystem::path& db, std::string_view purpose);

// The purposes of those files.
inline constexpr std::string_view kCheckoutRun = "checkout";
inline constexpr std::string_view kRestoreRun = "restore";
inline constexpr std::string_view kRestoreBackupRun = "restore-backup";
inline constexpr std::string_view kCloneRun = "clone";

// Removes the run files beside `db` (and their SQLite companions) that no
// run claims: what a checkout, restore or clone killed midway left.
void remove_dead_runs_beside(const std::filesystem::path& db);

// How errors name a database a run builds beside `db` to install over it,
// since the file it is built in goes: "the new content of {db}".
std::string new_content_of(const std::filesystem::path& db);

// `reason` as a failure to write the new content of `db`: "could not write
// the new content of {db}: {reason}".
Error new_content_failure(const Error& reason, const std::filesystem::path& db);

// An error of building the new content of `db` in `temp`: SQLite's failure
// naming `temp` (a file the run removes) names `db` instead, as
// new_content_failure. Other errors are returned as they are.
Error new_content_error(const Error& e, const std::filesystem::path& temp, const std::filesystem::path& db);

// The companions ("-wal", "-shm", "-turn") of the database at `db` that were missing
// when the watch began. A connection that fails as it opens the file (the
// disk full, a file size limit) leaves them behind, and closing it does not
// remove them; settle(), once the run's own connections to the file are
// closed, removes those that appeared, when it finds no other connection
// using the file (an exclusive lock it takes without waiting). Best effort.
class CompanionWatch {
public:
    explicit CompanionWatch(std::filesystem::path db);
    void settle() const;

private:
    std::filesystem::path db_;
    std::vector<bool> missing_;  // "-wal", "-shm", "-turn"
};

}  // namespace qv::store
