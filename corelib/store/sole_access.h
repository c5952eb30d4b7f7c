// One database file held by this process alone: a caller that must be sure
// nobody else has it open takes it here, folds its write-ahead log into the
// main file and copies it with SQLite's online backup, so committed writes
// of a crashed writer are never dropped with its log. The online backup and
// log fold of an open store live here too.
#pragma once

#include <filesystem>

#include "corelib/sqlite/sqlite.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::store {

// SoleAccess::open's refusal while another connection holds the file.
inline constexpr std::string_view kDatabaseInUse = "database is open in another connection";

// A connection in exclusive locking mode on an existing database file:
// while it is open no other connection can read or write the file.
class SoleAccess {
public:
    // Opens `path` (never creating it) and takes the exclusive lock at once,
    // without waiting. Opening a database whose writer died replays its log
    // here. Error: kDatabaseInUse (kind InUse) when any other connection
    // holds the file open, else SQLite's text (say, "file is not a
    // database").
    static Result<SoleAccess> open(const std::filesystem::path& path);

    // Folds the write-ahead log into the main file and truncates the log to
    // zero bytes (a database without a log succeeds). Error: SQLite's, or
    // "checkpoint could not finish".
    Status fold_wal();

    // Copies the whole database into `dest` (an empty or missing file) with
    // SQLite's online backup. Error: SQLite's text for the destination.
    Status backup_to(const std::filesystem::path& dest);

    // Releases the lock; closing the last connection removes the empty log.
    void close() { conn_.close(); }

private:
    explicit SoleAccess(sqlite::Connection conn) : conn_(std::move(conn)) {}
    sqlite::Connection conn_;
};

// Copies the store's whole database into `dest` (an empty or missing file)
// with SQLite's online backup on one of its connections: committed writes
// still in the log are included, other connections go on meanwhile.
// Error: SQLite's text.
Status backup_to(const CausalStore& store, const std::filesystem::path& dest);

// Folds the store's write-ahead log into its main file (truncating the log).
// Error: SQLite's, or "checkpoint could not finish" when a reader holds it.
Status fold_wal(const CausalStore& store);

}  // namespace qv::store
