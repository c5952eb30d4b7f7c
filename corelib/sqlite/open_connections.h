// The connections this process has open, and what a fork does with them and
// with SQLite's process-wide locks (the fork gate: util/fork_gate.h).
//
// With the gate closed, a fork takes SQLite's static mutexes (malloc, the
// VFS's big lock, the PRNG, the page cache, ...) in the order SQLite's own
// code nests them, so that no thread outside the module (the interpreter's
// own sqlite3 module shares the library) leaves one held in the child. Parent
// and child let go of them.
//
// The child then closes every connection it inherited, statements first and
// without the checkpoint a last close makes. The unix VFS keeps the locks of
// an open file per process (one record per inode, shared by every connection
// to it): a connection the child opened over a file its parent has open would
// count on the parent's locks, which the child does not hold, so the
// parent's last close would checkpoint and delete a log the child still
// writes to, and lose its commits. Once the inherited connections are closed,
// the child's own opens take locks of their own. Closing touches only the
// child's descriptors and locks, and with no checkpoint never the files.
#pragma once

#include <sqlite3.h>

namespace qv::sqlite {

// Notes `db` (just opened) as open in this process; the first call adds the
// fork hooks.
void note_open(sqlite3* db);
// Notes `db` as closed; called before it is closed.
void note_closed(sqlite3* db);

}  // namespace qv::sqlite
