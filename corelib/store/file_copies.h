// Whole-database copies for the consolidated-copy, restore and snapshot
// workflows: a compacted copy by VACUUM INTO (write-ahead-log content
// included), a check that a file is a store this build can open, backups of
// a file or an open store, and the installation of one database's content
// over another through SQLite's online backup API, which takes the
// destination's locks instead of overwriting its bytes.
//
// Paths name files (sqlite::FileName): never a URI; a path holding a NUL
// character is refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/sqlite/sqlite.h"
#include "corelib/store/built_file.h"
#include "corelib/util/result.h"
#include "corelib/util/run_claim.h"

namespace qv::store {

class CausalStore;

// Reads the schema of the database on `conn` ("SELECT COUNT(*) FROM
// sqlite_master"): SQLite then reads the file's header and first page and
// learns its journal mode; inside a transaction, the read starts its
// snapshot. Error: SQLite's text ("file is not a database" for a damaged
// file).
Status read_schema(sqlite::Connection& conn);

// Writes a consistent, compacted copy of the database at `db` to `target`
// ("VACUUM INTO ?1" on a plain connection of its own). SQLite refuses a
// target that exists and is not empty. Error: opening `db` or the copy.
Status vacuum_into(const std::filesystem::path& db, const std::filesystem::path& target);

// Checks that the database at `path` is a store of this schema: user_version
// SCHEMA_VERSION and its tables in a form this system reads and writes
// (schema_shape.h). Read on a connection that may fold
// a log it finds, so that closing it leaves no companion file it made.
// Errors: "{path} is not a readable database: {reason}" (a file that is not
// SQLite, say), "DB schema version {} is newer than supported {}", "{path}
// is not a store of schema version {}: {what differs}".
Status check_store_file(const std::filesystem::path& path);

// Whether SQLite refuses the file at `path`, when it reads its schema, as no
// database or a damaged one (SQLITE_NOTADB, SQLITE_CORRUPT). A file it
// cannot open, or finds locked, answers false.
bool refused_as_damaged(const std::filesystem::path& path);

// A connection of its own on the existing database at `path`, waiting for
// locks as the pool does. Read-write, so that the last connection to close
// folds a log it opened and removes the companions it made; the caller
// reads. Error: opening (SQLite's text).
Result<sqlite::Connection> open_existing(const std::filesystem::path& path);

// The page size of the database on `conn`. Error: SQLite's text.
Result<int64_t> page_size_of(sqlite::Connection& conn);

// Makes `path` a new, empty database in WAL mode whose pages are `page_size`
// bytes: an install into a WAL database needs a source of its page size.
// Error: SQLite's text.
Status create_with_page_size(const std::filesystem::path& path, int64_t page_size);

// Copies the main database of `from` over that of `to` in one backup step,
// under `to`'s write lock. Error: SQLite's text for `to`.
Status copy_pages(sqlite::Connection& from, sqlite::Connection& to);

// Replaces the content of the database at `target` (created when missing)
// with that of `source`, page by page in one backup step under the
// target's write lock, so other connections of `target` see either the old
// or the new content. For files nobody else writes (tests, copies); a
// replacement installs what it built with replace_content. Error: opening
// either file or the backup.
Status install_copy(const std::filesystem::path& source, const std::filesystem::path& target);

// The lesson ids a rebuilt file gave as new: every causal edge id above
// `edges_above` and meta edge id above `meta_edges_above`, the ids the
// replaced file had handed out when the rebuild read it.
// `edges_naming_new`: the causal edges of the rebuilt file whose
// superseded_by or influenced_by names a new one (edge_references.h), read
// before the lock; none for a rebuild whose rows name no other.
struct NewLessonIds {
    int64_t edges_above = 0;
    int64_t meta_edges_above = 0;
    std::vector<int64_t> edges_naming_new;
};

// Where replace_content puts the copy of the content it replaces: written
// whole in a run file it claims (files::claim_run_file of `dir` and
// `run_name`, in the directory of the backup's name), synced, then named by
// `publish` under the same lock, so that a backup appears under its name
// only whole; a file removed or put in its place meanwhile is never named
// (check_still_named's error behind "could not write {shown}").
struct BackupTarget {
    std::filesystem::path dir;
    std::string run_name;
    // Names the whole file, never over another file, and returns the name.
    std::function<Result<std::filesystem::path>(const std::filesystem::path& whole)> publish;
    // The backup in error texts, before it has its name.
    std::filesystem::path shown;
    // The database whose permissions (and, for root, owner) the backup
    // takes (files::DatabaseMode); none: 0600.
    std::filesystem::path database;
};

// What replacements read to bring a backup copied before the write lock to
// the content they replace: the log's frames read (their headers, and the
// pages of the last frame of each page), the pages written into the backup,
// and the times the whole content was read and compared because the log
// could not tell what changed since the state the backup held.
struct BackupCatchUp {
    uint64_t frames_read = 0;
    uint64_t pages_written = 0;
    uint64_t whole_reads = 0;

    BackupCatchUp& operator+=(const BackupCatchUp& o) {
        frames_read += o.frames_read;
        pages_written += o.pages_written;
        whole_reads += o.whole_reads;
        return *this;
    }
};
// The catch-ups ahead of the write lock and the one under it, for one
// replacement or summed over this process (backup_catch_up_counts): the
// write lock is held for `under_lock` only.
struct BackupCatchUps {
    BackupCatchUp ahead;
    BackupCatchUp under_lock;
};
BackupCatchUps backup_catch_up_counts();

// Steps of replace_content (util/test_steps.h): after each part of the
// backup copied but the last, the backup copied and synced (before it
// catches up ahead of the write lock), the backup caught up ahead (before
// the write lock is asked for), then under the lock: the backup whole but
// not named, the backup named, the new content committed.
inline constexpr std::string_view kStepBackupPages = "backup pages copied";
inline constexpr std::string_view kStepBackupCopied = "backup copied";
inline constexpr std::string_view kStepBackupCaughtUp = "backup caught up";
inline constexpr std::string_view kStepBackupWritten = "backup written";
inline constexpr std::string_view kStepBackupNamed = "backup named";
inline constexpr std::string_view kStepInstalled = "installed";

// Replaces the content of the database at `target` (created when missing)
// with that of `built`, a connection of open_built on the file the run
// claims as `scratch` (built_file.h), under one write lock on `target` held
// until the new content is committed:
// `backup`, when given, receives `target`'s content as it stands under that
// lock: copied and synced before the lock from one snapshot, then brought
// byte for byte to a later content by writing the pages the log's frames
// since that snapshot wrote: before the lock (synced, then once more right
// before it) and once under it, so the lock is held for what changed since
// the last round rather than for the whole file (a log begun again right
// after the state the backup held is read from its start, as the commit
// feed shows that step); a round reads and compares the whole content
// instead when the log began again after a commit since that state, or the
// feed cannot tell. And `scratch`'s AUTOINCREMENT counters are raised
// to at least `target`'s. So every write acknowledged before the
// replacement is in the backup, every one after it is on the new content,
// and no id `target` handed out is handed out again. With `new_ids`, the
// rows `scratch` numbered as new move up by as many ids as `target` handed
// out since, so none takes an id handed out meanwhile, and what names them
// moves along.
// `scratch` is written through `built` (its counters, those ids). Right
// before the install, under the lock, the name of `scratch` must still
// name the claimed file, whole (check_still_whole). Writers of `target`
// wait for the lock within their busy timeout. Returns the backup's name
// when one was asked for. On failure `target` is unchanged and no backup
// is left, named or not. Errors: "could not write {shown}: {why}", the
// naming's, "lock {target}: …", "raise the id counters of {scratch}: …",
// "install {target}: …" (SQLite's text); check_still_whole's in place of
// any of them once `scratch` was removed, replaced, truncated or damaged.
Result<std::optional<std::filesystem::path>> replace_content(const files::RunClaim& scratch, sqlite::Connection& built,
                                                             const std::filesystem::path& target,
                                                             const BackupTarget* backup,
                                                             const NewLessonIds* new_ids = nullptr);

// Removes the file at `db` and its companions (files::remove_companions:
// "-turn" and "-feed" only when they are this system's), ignoring what is
// not there.
void remove_database_files(const std::filesystem::path& db);

// Copies the database at `source` into `dest` (an empty or missing file) in
// one backup: one read snapshot of `source`, committed writes still in its
// log (a writer's that died included) taken with it, while its other
// connections go on. Error: opening `source` (SQLite's "file is not a
// database" for a damaged one), "could not write {what}: {why}".
Status backup_file(const std::filesystem::path& source, const std::filesystem::path& dest, std::string_view what);

// backup_file, returning the rows of the content copied, counted in the
// same read snapshot (built_file.h).
Result<ContentCounts> backup_file_counted(const std::filesystem::path& source, const std::filesystem::path& dest,
                                          std::string_view what);

// Folds a write-ahead log that the closed database at `path` still has
// into the file and empties it (a truncating checkpoint on a connection of
// its own): the last connection to close does so, but says nothing when it
// cannot. For a file the caller built and nobody else opens. Error: the
// system's reason and SQLite's text ("File too large (disk I/O error)"),
// naming no file.
Status fold_log(const std::filesystem::path& path);

// Copies the store's whole database in one backup on one of its
// connections (committed writes still in the log included, other
// connections going on meanwhile) to a backup that appears under its name
// only whole, as replace_content writes one. Returns the name. Error:
// "could not write {shown}: {why}", or the naming's; nothing is left then.
Result<std::filesystem::path> backup_to(const CausalStore& store, const BackupTarget& backup);

}  // namespace qv::store
