#include "corelib/sqlite/open_connections.h"

#include <iterator>
#include <unordered_set>

#include "corelib/util/fork_gate.h"
#include "corelib/util/mutex.h"

namespace qv::sqlite {

namespace {

// SQLite's static mutexes, outermost first, as its code nests them: an
// application's own around its calls; a shared-cache open holds OPEN while
// it opens the file; the unix VFS takes its big lock (VFS1, also the
// temporary directory's) inside, and draws a temporary name from the PRNG
// under it; the PRNG's first use finds the default VFS under MAIN; the page
// cache's group lock (LRU) is held while it allocates (PMEM); malloc's (MEM)
// is innermost.
constexpr int kStaticMutexes[] = {
    SQLITE_MUTEX_STATIC_APP1, SQLITE_MUTEX_STATIC_APP2, SQLITE_MUTEX_STATIC_APP3, SQLITE_MUTEX_STATIC_OPEN,
    SQLITE_MUTEX_STATIC_VFS1, SQLITE_MUTEX_STATIC_VFS2, SQLITE_MUTEX_STATIC_VFS3, SQLITE_MUTEX_STATIC_PRNG,
    SQLITE_MUTEX_STATIC_MAIN, SQLITE_MUTEX_STATIC_LRU,  SQLITE_MUTEX_STATIC_PMEM, SQLITE_MUTEX_STATIC_MEM,
};

// Never destroyed: connections may close while the process exits.
struct OpenSet {
    Mutex mu;  // a leaf: nothing else is taken under it, but by the fork
    std::unordered_set<sqlite3*> dbs GUARDED_BY(mu);
};
OpenSet& open_set() {
    static auto* set = new OpenSet();
    return *set;
}

void release_statics() {
    for (auto it = std::rbegin(kStaticMutexes); it != std::rend(kStaticMutexes); ++it)
        sqlite3_mutex_leave(sqlite3_mutex_alloc(*it));
}

void prepare() NO_THREAD_SAFETY_ANALYSIS {
    open_set().mu.lock();
    for (int id : kStaticMutexes) sqlite3_mutex_enter(sqlite3_mutex_alloc(id));
}

void parent() NO_THREAD_SAFETY_ANALYSIS {
    release_statics();
    open_set().mu.unlock();
}

void child() NO_THREAD_SAFETY_ANALYSIS {
    release_statics();
    // A fresh seed: the parent's sequence (temporary file names) must not
    // repeat here.
    sqlite3_randomness(0, nullptr);
    OpenSet& set = open_set();
    for (sqlite3* db : set.dbs) {
        while (sqlite3_stmt* stmt = sqlite3_next_stmt(db, nullptr)) sqlite3_finalize(stmt);
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_close_v2(db);
    }
    set.dbs.clear();
    set.mu.unlock();
}

}  // namespace

void note_open(sqlite3* db) {
    static const bool hooked = (fork::add_hooks({prepare, parent, child}), true);
    (void)hooked;
    OpenSet& set = open_set();
    MutexLock lock(set.mu);
    set.dbs.insert(db);
}

void note_closed(sqlite3* db) {
    OpenSet& set = open_set();
    MutexLock lock(set.mu);
    set.dbs.erase(db);
}

}  // namespace qv::sqlite
