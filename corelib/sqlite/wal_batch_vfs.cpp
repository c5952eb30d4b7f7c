#include "corelib/sqlite/wal_batch_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "corelib/sqlite/claimed_companions.h"
#include "corelib/sqlite/commit_feed_hooks.h"
#include "corelib/sqlite/write_turn.h"
#include "corelib/util/mutex.h"

namespace qv::sqlite {
namespace {

constexpr const char* kVfsName = "qv-wal-batch";
// Size of a log frame's header, and of the log's own header before frame 1.
constexpr int kFrameHeader = 24;
constexpr sqlite3_int64 kLogHeader = 32;
// Gathered bytes past which they are written without waiting for the commit
// (a transaction of thousands of pages).
constexpr size_t kMaxGathered = size_t{8} << 20;
// The most one write hands to the platform VFS: the unix one takes fewer
// than 128 KiB per call.
constexpr size_t kMaxWrite = 124 * 1024;
// Capacity kept between commits.
constexpr size_t kKeptCapacity = size_t{1} << 20;

// The log appends of one write transaction not yet handed to the file.
struct Gathered {
    std::vector<unsigned char> bytes;
    sqlite3_int64 start = 0;
    // Offset of the page that completes a commit frame whose header is
    // gathered; -1 when none is pending.
    sqlite3_int64 commit_page_at = -1;
    // End of the frames this write transaction committed: a write before it
    // rewrites them (checksums after a page was written twice) and goes
    // straight to the file. 0 outside a committed write transaction.
    sqlite3_int64 committed_end = 0;
    // A failure to write gathered bytes where SQLite cannot be told (the
    // shared-index barrier, the lock release), reported by the next call.
    int deferred_rc = SQLITE_OK;

    sqlite3_int64 end() const { return start + static_cast<sqlite3_int64>(bytes.size()); }
    void clear() {
        bytes.clear();
        if (bytes.capacity() > kKeptCapacity) bytes.shrink_to_fit();
        commit_page_at = -1;
    }
};

// Laid out by SQLite in szOsFile bytes: this header, then the real file.
struct File {
    sqlite3_file base;
    sqlite3_file* real;
    File* peer;                   // a database and its log, while both are open
    Gathered* gathered;           // log files only
    const char* db_name;          // database files: the key they are registered under
    WriteTurn* turn;              // database files: their writers' turn (write_turn.h)
    feed_hooks::FileState* feed;  // database files: the commit feed's view (commit_feed.h)
    bool shm_checked;             // database files: its "-shm" was looked at (claimed_companions.h)
};

sqlite3_vfs* g_real = nullptr;

// Open database files by the name pointer SQLite gave them, which is also
// what sqlite3_filename_database() returns for their log's name.
Mutex g_registry_mu;
std::unordered_map<const char*, File*>& registry() {
    static auto* files = new std::unordered_map<const char*, File*>();
    return *files;
}

File* as_file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
const sqlite3_io_methods* real_methods(File* f) { return f->real->pMethods; }

// Hands what is gathered to the file, reporting first a failure no caller
// could be told of.
int flush(File* f) {
    Gathered* g = f->gathered;
    if (!g) return SQLITE_OK;
    int rc = g->deferred_rc;
    g->deferred_rc = SQLITE_OK;
    for (size_t done = 0; done < g->bytes.size() && rc == SQLITE_OK; done += kMaxWrite) {
        const size_t n = std::min(kMaxWrite, g->bytes.size() - done);
        rc = real_methods(f)->xWrite(f->real, g->bytes.data() + done, static_cast<int>(n),
                                     g->start + static_cast<sqlite3_int64>(done));
    }
    g->clear();
    return rc;
}

// Flushes the log of database file `f` where no error can be returned.
void flush_log_of(File* f) {
    File* log = f->peer;
    if (!log || !log->gathered) return;
    const int rc = flush(log);
    if (rc != SQLITE_OK) log->gathered->deferred_rc = rc;
}

int x_close(sqlite3_file* file) {
    File* f = as_file(file);
    (void)flush(f);
    if (f->peer) f->peer->peer = nullptr;
    f->peer = nullptr;
    if (f->db_name) {
        MutexLock lock(g_registry_mu);
        auto it = registry().find(f->db_name);
        if (it != registry().end() && it->second == f) registry().erase(it);
    }
    delete f->gathered;
    f->gathered = nullptr;
    delete f->turn;
    f->turn = nullptr;
    if (f->feed) feed_hooks::closed(f->feed);
    f->feed = nullptr;
    const int rc = real_methods(f)->xClose(f->real);
    f->real->pMethods = nullptr;
    return rc;
}

int x_read(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) {
    File* f = as_file(file);
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return real_methods(f)->xRead(f->real, buf, amount, offset);
}

int x_write(sqlite3_file* file, const void* buf, int amount, sqlite3_int64 offset) {
    File* f = as_file(file);
    Gathered* g = f->gathered;
    if (!g) return real_methods(f)->xWrite(f->real, buf, amount, offset);
    if (offset == 0) g->committed_end = 0;  // the header of a new log
    const bool rewrite = g->bytes.empty() ? offset < g->committed_end : offset != g->end();
    if (rewrite) {
        // Keeps the order of writes: what came before goes first.
        if (int rc = flush(f); rc != SQLITE_OK) return rc;
        return real_methods(f)->xWrite(f->real, buf, amount, offset);
    }
    if (g->bytes.empty()) g->start = offset;
    const auto* bytes = static_cast<const unsigned char*>(buf);
    g->bytes.insert(g->bytes.end(), bytes, bytes + amount);
    if (amount == kFrameHeader && offset >= kLogHeader) {
        // Bytes 4..7 of a frame header hold the database size after a commit
        // and are zero in every other frame.
        const bool commit = (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
        g->commit_page_at = commit ? offset + kFrameHeader : -1;
        return SQLITE_OK;
    }
    if (offset == g->commit_page_at) {
        const sqlite3_int64 end = g->end();
        const int rc = flush(f);
        if (rc == SQLITE_OK) g->committed_end = end;
        return rc;
    }
    if (g->bytes.size() >= kMaxGathered) return flush(f);
    return SQLITE_OK;
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
    File* f = as_file(file);
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return real_methods(f)->xTruncate(f->real, size);
}

int x_sync(sqlite3_file* file, int flags) {
    File* f = as_file(file);
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return real_methods(f)->xSync(f->real, flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
    File* f = as_file(file);
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return real_methods(f)->xFileSize(f->real, size);
}

int x_lock(sqlite3_file* file, int level) { return real_methods(as_file(file))->xLock(as_file(file)->real, level); }

int x_unlock(sqlite3_file* file, int level) { return real_methods(as_file(file))->xUnlock(as_file(file)->real, level); }

int x_check_reserved_lock(sqlite3_file* file, int* out) {
    return real_methods(as_file(file))->xCheckReservedLock(as_file(file)->real, out);
}

int x_file_control(sqlite3_file* file, int op, void* arg) {
    File* f = as_file(file);
    if (f->turn && f->turn->file_control(op, arg)) return SQLITE_OK;
    if (int rc = SQLITE_OK; f->feed && feed_hooks::file_control(f->feed, op, arg, &rc)) return rc;
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return real_methods(f)->xFileControl(f->real, op, arg);
}

int x_sector_size(sqlite3_file* file) { return real_methods(as_file(file))->xSectorSize(as_file(file)->real); }

int x_device_characteristics(sqlite3_file* file) {
    return real_methods(as_file(file))->xDeviceCharacteristics(as_file(file)->real);
}

int x_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    File* f = as_file(file);
    if (real_methods(f)->iVersion < 2) return SQLITE_IOERR_SHMMAP;
    // The first map opens the index file: a run's is its own (claimed_companions.h).
    if (!f->shm_checked && f->db_name) {
        if (!claimed_companion_usable(f->db_name, (std::string(f->db_name) + "-shm").c_str())) {
            return SQLITE_IOERR_SHMOPEN;
        }
        f->shm_checked = true;
    }
    const int rc = real_methods(f)->xShmMap(f->real, region, size, extend, out);
    if (rc == SQLITE_OK && region == 0 && *out != nullptr && f->turn) f->turn->note_index(*out);
    if (rc == SQLITE_OK && f->feed && *out) feed_hooks::mapped(f->feed, region, *out);
    return rc;
}

int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    File* f = as_file(file);
    if (real_methods(f)->iVersion < 2) return SQLITE_IOERR_SHMLOCK;
    // Slot 0 is the log's write lock: whatever is still gathered (frames of
    // a transaction that rolled back) is written while it is held, as SQLite
    // alone would have written it, so that it can never land on frames
    // another connection writes next.
    if (offset == 0 && (flags & SQLITE_SHM_UNLOCK) && (flags & SQLITE_SHM_EXCLUSIVE) && f->peer && f->peer->gathered) {
        flush_log_of(f);
        f->peer->gathered->committed_end = 0;
    }
    const int rc = f->turn ? f->turn->shm_lock(real_methods(f)->xShmLock, f->real, offset, n, flags)
                           : real_methods(f)->xShmLock(f->real, offset, n, flags);
    if (f->feed) feed_hooks::locked(f->feed, offset, n, flags, rc);
    return rc;
}

void x_shm_barrier(sqlite3_file* file) {
    File* f = as_file(file);
    // SQLite publishes a commit in the shared index around this barrier;
    // every frame is in the file by then.
    flush_log_of(f);
    if (f->feed) feed_hooks::barrier(f->feed);
    if (real_methods(f)->iVersion >= 2) real_methods(f)->xShmBarrier(f->real);
}

int x_shm_unmap(sqlite3_file* file, int delete_flag) {
    File* f = as_file(file);
    if (real_methods(f)->iVersion < 2) return SQLITE_OK;
    if (f->feed) feed_hooks::unmapped(f->feed);
    f->shm_checked = false;  // a later map opens the index again
    const int rc = real_methods(f)->xShmUnmap(f->real, delete_flag);
    // The last connection closing removes the index and the log; the writers' turn file goes too.
    if (delete_flag && f->turn) f->turn->remove_file();
    return rc;
}

int x_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    File* f = as_file(file);
    *out = nullptr;
    if (real_methods(f)->iVersion < 3) return SQLITE_OK;
    return real_methods(f)->xFetch(f->real, offset, amount, out);
}

int x_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    File* f = as_file(file);
    if (real_methods(f)->iVersion < 3) return SQLITE_OK;
    return real_methods(f)->xUnfetch(f->real, offset, page);
}

const sqlite3_io_methods kMethods = {
    3,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved_lock,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    x_fetch,
    x_unfetch,
};

size_t real_offset() { return (sizeof(File) + 7) & ~size_t{7}; }

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    File* f = as_file(file);
    f->base.pMethods = nullptr;
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + real_offset());
    f->peer = nullptr;
    f->gathered = nullptr;
    f->db_name = nullptr;
    f->turn = nullptr;
    f->feed = nullptr;
    f->shm_checked = false;
    // A run's log and journal are its own, never another user's (claimed_companions.h).
    if ((flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) && name &&
        !claimed_companion_usable(sqlite3_filename_database(name), name)) {
        return SQLITE_CANTOPEN;
    }
    const int rc = g_real->xOpen(g_real, name, f->real, flags, out_flags);
    if (rc != SQLITE_OK) return rc;  // the real open cleared its methods
    if (!f->real->pMethods) return SQLITE_CANTOPEN;
    if ((flags & SQLITE_OPEN_MAIN_DB) && name) {
        f->db_name = name;
        try {
            f->turn = new WriteTurn(name);
        } catch (...) {
            // Without a turn the file's writers poll as SQLite alone does.
        }
        f->feed = feed_hooks::opened(name);
        MutexLock lock(g_registry_mu);
        registry()[name] = f;
    } else if ((flags & SQLITE_OPEN_WAL) && name) {
        // Only a log whose database is known is gathered: its write lock is
        // what says when gathered frames are void.
        MutexLock lock(g_registry_mu);
        auto it = registry().find(sqlite3_filename_database(name));
        if (it != registry().end()) {
            f->peer = it->second;
            it->second->peer = f;
            f->gathered = new Gathered();
        }
    }
    f->base.pMethods = &kMethods;
    return SQLITE_OK;
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
    const int rc = g_real->xDelete(g_real, name, sync_dir);
    if (rc == SQLITE_OK) feed_hooks::deleted(name);
    return rc;
}
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return g_real->xFullPathname(g_real, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return g_real->xDlSym(g_real, handle, symbol);
}
void x_dl_close(sqlite3_vfs*, void* handle) { g_real->xDlClose(g_real, handle); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int x_sleep(sqlite3_vfs*, int micros) { return g_real->xSleep(g_real, micros); }
int x_current_time(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int x_get_last_error(sqlite3_vfs*, int n, char* out) {
    return g_real->xGetLastError ? g_real->xGetLastError(g_real, n, out) : 0;
}
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }

sqlite3_vfs* make_vfs() {
    g_real = sqlite3_vfs_find(nullptr);
    if (!g_real) return nullptr;
    auto* vfs = new sqlite3_vfs{};
    vfs->iVersion = 2;
    vfs->szOsFile = static_cast<int>(real_offset()) + g_real->szOsFile;
    vfs->mxPathname = g_real->mxPathname;
    vfs->zName = kVfsName;
    vfs->xOpen = x_open;
    vfs->xDelete = x_delete;
    vfs->xAccess = x_access;
    vfs->xFullPathname = x_full_pathname;
    vfs->xDlOpen = x_dl_open;
    vfs->xDlError = x_dl_error;
    vfs->xDlSym = x_dl_sym;
    vfs->xDlClose = x_dl_close;
    vfs->xRandomness = x_randomness;
    vfs->xSleep = x_sleep;
    vfs->xCurrentTime = x_current_time;
    vfs->xGetLastError = x_get_last_error;
    vfs->xCurrentTimeInt64 = g_real->iVersion >= 2 && g_real->xCurrentTimeInt64 ? x_current_time_int64 : nullptr;
    if (!vfs->xCurrentTimeInt64) vfs->iVersion = 1;
    if (sqlite3_vfs_register(vfs, 0) != SQLITE_OK) return nullptr;
    return vfs;
}

}  // namespace

const char* wal_batch_vfs_name() {
    static sqlite3_vfs* vfs = make_vfs();
    return vfs ? kVfsName : nullptr;
}

}  // namespace qv::sqlite
