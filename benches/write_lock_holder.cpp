// A holder of a memory's write lock that never lets go, for a benchmark to
// stop (SIGSTOP) while it holds it:
//   write_lock_holder DB turn        a write of this system holding its turn
//   write_lock_holder DB restart     a restart of the log that took no turn
//                                    (a commit's own, at the log's cap),
//                                    waiting for a reader still in the log
//   write_lock_holder DB checkpoint  the same restart holding its turn (the
//                                    checkpoint thread's)
//   write_lock_holder DB program     another program's write (no turns)
// It prints "holding" once it holds the lock, then waits to be killed.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "corelib/sqlite/file_name.h"
#include "corelib/sqlite/sqlite.h"
#include "corelib/sqlite/wal_batch_vfs.h"
#include "corelib/sqlite/write_turn.h"
#include "corelib/util/work_label.h"

namespace {

using qv::sqlite::Connection;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "write_lock_holder: %s\n", what.c_str());
    std::_Exit(1);
}

Connection open_db(const char* path, bool turns) {
    auto name = qv::sqlite::FileName::of(path);
    if (!name.ok()) fail(name.error().to_string());
    auto c = Connection::open(*name, SQLITE_OPEN_READWRITE, turns ? qv::sqlite::wal_batch_vfs_name() : nullptr);
    if (!c.ok()) fail(c.error().to_string());
    Connection conn = std::move(c).value();
    if (!conn.busy_timeout(5000).ok()) fail("busy timeout");
    return conn;
}

void exec(Connection& c, const char* sql) {
    if (auto st = c.exec(sql); !st.ok()) fail(st.error().to_string() + " in " + sql);
}

[[noreturn]] void hold_forever() {
    std::printf("holding\n");
    std::fflush(stdout);
    while (true) ::pause();
}

// The restart's busy handler while it waits for the reader: it holds the
// write lock from here on.
int park(void*, int) { hold_forever(); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) fail("usage: write_lock_holder DB turn|restart|checkpoint|program");
    const char* db = argv[1];
    const std::string kind = argv[2];
    if (kind == "turn" || kind == "program") {
        const qv::WorkLabel label("bench holder");
        Connection c = open_db(db, kind == "turn");
        exec(c, "BEGIN IMMEDIATE");
        hold_forever();
    }
    if (kind != "restart" && kind != "checkpoint") fail("unknown kind " + kind);
    // A commit puts frames in the log, and a reader stays in it.
    Connection seed = open_db(db, true);
    exec(seed, "INSERT OR REPLACE INTO chunks (id, text, created_at) VALUES ('bench-holder', 'held', 0)");
    Connection reader = open_db(db, true);
    exec(reader, "BEGIN");
    if (!reader.query_int64("SELECT COUNT(*) FROM chunks").ok()) fail("reader");
    const qv::WorkLabel label("checkpoint");
    Connection c = open_db(db, true);
    // A connection knows the file is in WAL mode once it has read it.
    if (!c.query_int64("SELECT COUNT(*) FROM sqlite_master").ok()) fail("read");
    sqlite3_busy_handler(c.raw(), &park, nullptr);
    std::optional<qv::sqlite::CheckpointTurnScope> turn;
    std::optional<qv::sqlite::NoTurnWaitScope> no_turn;
    if (kind == "checkpoint") {
        turn.emplace();
    } else {
        no_turn.emplace();
    }
    int log = -1, copied = -1;
    const int rc = sqlite3_wal_checkpoint_v2(c.raw(), nullptr, SQLITE_CHECKPOINT_RESTART, &log, &copied);
    fail("the restart did not wait for the reader (" + std::to_string(rc) + ", log " + std::to_string(log) +
         ", copied " + std::to_string(copied) + ")");
}
