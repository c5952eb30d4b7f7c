/*
 * Names, claims and tidies the files a run puts next to the database it works on. One helper
 * splits the database path into directory and file name, and both the claim and the clean-up of
 * dead runs build their names from it, so they agree on what belongs to a database. CompanionWatch
 * works in two steps: its constructor records which companions are absent, and settle() later acts
 * only if one of them has appeared since.
 */
#include "corelib/store/run_files.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "corelib/store/file_copies.h"
#include "corelib/store/store.h"
#include "corelib/util/database_files.h"
#include "corelib/util/run_claim.h"
#include "corelib/util/test_steps.h"
#include "corelib/util/working_file.h"

namespace qv::store {

namespace {

constexpr std::string_view kExclusiveLocking = "PRAGMA locking_mode = EXCLUSIVE";

}  // namespace

std::string new_content_of(const std::filesystem::path& db) {
    return fmt::format("the new content of {}", db.string());
}

Error new_content_failure(const Error& reason, const std::filesystem::path& db) {
    return reason.context("could not write " + new_content_of(db));
}

// Matches on the text before the first reason: with temp "d/.q.db.restore-7" and db "d/q.db",
// "d/.q.db.restore-7: disk full" becomes "could not write the new content of d/q.db: disk full".
// The causes are copied separately because the new Error is built from kind and text alone.
Error new_content_error(const Error& e, const std::filesystem::path& temp, const std::filesystem::path& db) {
    const std::string named = temp.string() + ": ";
    if (!e.message.starts_with(named)) return e;
    Error reason(e.kind, e.message.substr(named.size()));
    reason.causes = e.causes;
    return new_content_failure(reason, db);
}

CompanionWatch::CompanionWatch(std::filesystem::path db) : db_(std::move(db)) {
    std::error_code ec;
    // This order fixes the indexes settle() reads: 0 for "-wal", 1 for "-shm", 2 for the turn
    // file. symlink_status does not follow links, so a dangling link counts as present.
    for (std::string_view suffix : {std::string_view("-wal"), std::string_view("-shm"), files::kTurnSuffix}) {
        std::filesystem::path p = db_;
        p += std::string(suffix);
        missing_.push_back(!std::filesystem::exists(std::filesystem::symlink_status(p, ec)));
    }
}

void CompanionWatch::settle() const {
    std::filesystem::path wal = db_, shm = db_, turn = db_;
    wal += "-wal";
    shm += "-shm";
    turn += std::string(files::kTurnSuffix);
    std::error_code ec;
    const bool wal_made = missing_[0] && std::filesystem::exists(std::filesystem::symlink_status(wal, ec));
    const bool shm_made = missing_[1] && std::filesystem::exists(std::filesystem::symlink_status(shm, ec));
    const bool turn_made = missing_[2] && std::filesystem::exists(std::filesystem::symlink_status(turn, ec));
    if (!wal_made && !shm_made && !turn_made) return;
    // A connection in exclusive locking mode reads a WAL database without
    // the shared-memory index, under an exclusive lock that it gets only
    // when no other connection has the file open; then nobody uses the
    // index, and closing folds and removes the log.
    auto conn = open_existing(db_);
    // The order matters: a zero busy timeout makes a held lock fail at once, and exclusive mode
    // must be set before read_schema reads the database, or SQLite would use the shared-memory
    // index. A failure at any step leaves the files in place.
    if (!conn.ok() || !conn->busy_timeout(0).ok() || !conn->exec(kExclusiveLocking).ok() || !read_schema(*conn).ok()) {
        return;
    }
    // Done while conn is still open, so its exclusive lock keeps other connections out. The log is
    // not removed here: that happens when conn closes on return.
    if (shm_made) std::filesystem::remove(shm, ec);
    if (turn_made) files::remove_working_file(turn, files::kTurnFile);
}

namespace {

// Where a run on `db` puts its files, and the name they start from.
struct Beside {
    std::filesystem::path dir;
    std::string db_name;
};

// "q.db" gives "." and "q.db"; "data/" gives "data" and the default file name.
Beside beside(const std::filesystem::path& db) {
    return Beside{db.has_parent_path() ? db.parent_path() : std::filesystem::path("."),
                  db.has_filename() ? db.filename().string() : std::string(kDefaultDbFileName)};
}

}  // namespace

RunPlace run_place_beside(const std::filesystem::path& db, std::string_view purpose) {
    const Beside b = beside(db);
    return RunPlace{b.dir, fmt::format("{}.{}", b.db_name, purpose)};
}

Result<std::unique_ptr<files::RunClaim>> claim_run_file_beside(const std::filesystem::path& db,
                                                               std::string_view purpose, std::string_view what) {
    const RunPlace place = run_place_beside(db, purpose);
    auto claim = files::claim_run_file(place.dir, place.name, db);
    if (!claim.ok()) return claim.error().context(fmt::format("could not write {}", what));
    steps::reached(kStepRunFileClaimed);
    return claim;
}

void remove_dead_runs_beside(const std::filesystem::path& db) {
    const Beside b = beside(db);
    std::vector<std::string> names;
    // A purpose passed to claim_run_file_beside has to be listed here too, or what a killed run
    // left under it stays.
    for (std::string_view purpose : {kCheckoutRun, kRestoreRun, kRestoreBackupRun, kCloneRun}) {
        names.push_back(fmt::format("{}.{}", b.db_name, purpose));
    }
    files::remove_unclaimed_run_files(b.dir, names);
}

}  // namespace qv::store
