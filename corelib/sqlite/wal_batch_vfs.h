// A VFS over the platform's default one that hands each write transaction's
// write-ahead-log frames to the operating system in one write instead of two
// per page.
//
// SQLite writes every log frame as two writes (a 24-byte header, then the
// page), so a commit of 50 pages costs 100 system calls, each dirtying parts
// of two cached file pages. Here the log file's appends are gathered in
// memory and written at once when the commit frame's page arrives, before
// SQLite publishes the commit in the shared index; any other operation on the
// log (read, sync, size, truncate, close, a write elsewhere), the index
// barrier and the release of the log's write lock write what is gathered
// first. So whenever another connection can look, the log holds exactly the
// bytes SQLite alone would have written, and commits are exactly as durable
// as before: every frame is in the file before the commit returns.
//
// The writers of a database file opened through it take turns for its
// write lock (write_turn.h).
//
// Files other than the log pass straight through. The file format is
// unchanged; other connections and processes may use any VFS.
#pragma once

#include <string_view>

namespace qv::sqlite {

// Step (util/test_steps.h) reached on the thread of a connection that
// publishes a new state of the log's index, between the two copies of its
// header: readers of every process wait until the second is written.
inline constexpr std::string_view kStepHalfPublished = "index header half published";

// Registers the VFS on first use (not as the default) and returns its name,
// for sqlite3_open_v2.
const char* wal_batch_vfs_name();

}  // namespace qv::sqlite
