// The commit feed's side of the VFS (wal_batch_vfs.cpp): what a database
// file's connection tells the feed (commit_feed.h) as SQLite maps, locks and
// publishes the log index. Every function takes the state the VFS keeps per
// open database file, used by that connection's thread only.
#pragma once

namespace qv::sqlite::feed_hooks {

struct FileState;

// State for the database file `path` (SQLite's full name for it). Never null.
FileState* opened(const char* path);
void closed(FileState* state);

// After a successful map of index region `region` at `base`.
void mapped(FileState* state, int region, volatile void* base);
// After the index is unmapped.
void unmapped(FileState* state);
// After xShmLock(offset, n, flags) returned `rc`.
void locked(FileState* state, int offset, int n, int flags, int rc);
// Before the real barrier: records a state this connection publishes.
void barrier(FileState* state);
// The feed's own file-control ops; false for any other op.
bool file_control(FileState* state, int op, void* arg, int* rc);

// SQLite deleted the file `name`: when it is a database's log, which SQLite
// deletes as the last connection of every process closes, the feed goes
// with it (nobody follows it then; a feed missing costs a whole read).
void deleted(const char* name);

}  // namespace qv::sqlite::feed_hooks
