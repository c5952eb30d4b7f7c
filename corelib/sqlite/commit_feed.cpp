#include "corelib/sqlite/commit_feed.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>

#include "corelib/sqlite/commit_feed_hooks.h"
#include "corelib/util/files.h"
#include "corelib/util/mutex.h"
#include "corelib/util/test_steps.h"
#include "corelib/util/working_file.h"

namespace qv::sqlite {
namespace {

// The log index header as SQLite lays it out (walformat.html, "WAL-Index
// Header Format"): two copies of 48 bytes at the start of region 0.
constexpr size_t kHeader = 48;
constexpr size_t kChangeAt = 8;   // iChange: moves with every commit
constexpr size_t kIsInitAt = 12;  // isInit
constexpr size_t kFramesAt = 16;  // mxFrame
constexpr size_t kSaltAt = 32;    // aSalt[2]
// Lock slots of the index: the write lock, the recovery lock, the read marks.
constexpr int kWriteSlot = 0;
constexpr int kRecoverSlot = 2;
constexpr int kFirstReadSlot = 3;
constexpr int kLastReadSlot = 7;

// File-control ops of the feed, answered by the VFS (far from SQLite's own).
constexpr int kOpStage = 0x51560f01;
constexpr int kOpSnapshot = 0x51560f02;
constexpr int kOpCommitted = 0x51560f03;
constexpr int kOpHasFeed = 0x51560f04;

// The feed file: a header (magic, generation), then records, each
// {magic, length, kind, 3 zero bytes, before, after, payload, checksum}
// with the checksum over everything before it, so a torn tail reads as no
// record.
constexpr std::string_view kFileMagic = files::kFeedMagic;
constexpr size_t kFileHeader = 16;
constexpr uint32_t kRecordMagic = 0x52465651;  // "QVFR"
constexpr size_t kRecordHead = 4 + 4 + 4 + 2 * kHeader;
constexpr size_t kRecordTail = 8;
// The byte of the feed file that a run of in-place commits locks, shared,
// for its life (InPlaceRun): far from the bytes the working file's open
// locks.
constexpr off_t kRunByte = off_t{1} << 60;
// Past this size a writer begins a new generation: the feed stays small,
// and a reader further behind than the records carried over
// (kFeedCarryBytes) reads the store once.
constexpr int64_t kMaxFeedBytes = int64_t{8} << 20;

uint32_t get_u32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint64_t get_u64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
void put_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void put_u64(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }

uint64_t checksum(const unsigned char* p, size_t n) {
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

StateId read_state(const volatile unsigned char* at) {
    StateId s;
    for (size_t i = 0; i < kHeader; ++i) s.bytes[i] = at[i];
    return s;
}

// The state the index at `index` names when both copies of its header agree.
std::optional<StateId> whole_state(const volatile unsigned char* index) {
    StateId first = read_state(index);
    if (!(first == read_state(index + kHeader))) return std::nullopt;
    return first;
}

std::atomic<uint64_t> g_appended{0};
std::atomic<uint64_t> g_restarts{0};

// The length of the whole record at `p` (of `n` bytes), or 0 when no whole
// record with a right checksum starts there.
size_t record_at(const unsigned char* p, size_t n) {
    if (n < kRecordHead + kRecordTail || get_u32(p) != kRecordMagic) return 0;
    const size_t length = get_u32(p + 4);
    if (length < kRecordHead + kRecordTail || length > n) return 0;
    if (p[8] > static_cast<unsigned char>(FeedKind::Undescribed)) return 0;
    if (checksum(p, length - kRecordTail) != get_u64(p + length - kRecordTail)) return 0;
    return length;
}

// The feed's header: its magic, then a generation no reader has seen.
std::string feed_header(uint64_t generation) {
    std::string head(kFileMagic);
    put_u64(head, generation);
    return head;
}

// Keeps `f` open on the feed `path` names now (a working file beside the
// database `db`, util/working_file.h): closed when that file was removed,
// replaced or given another name, (re)opened when closed (`*fresh` then).
// Returns the file's size, or -1 when there is none to use: whatever else
// lies at the path is left as it is.
int64_t keep_open(files::WorkingFile& f, const std::string& path, const std::string& db, files::WorkingAccess access,
                  bool* fresh) {
    *fresh = false;
    struct stat own {};
    if (f.is_open() && files::names_working_file(path, f.fd(), &own)) return own.st_size;
    uint64_t generation = 0;
    if (access != files::WorkingAccess::kRead) (void)sqlite3_randomness(sizeof generation, &generation);
    f = files::WorkingFile::open(path, db, files::kFeedFile, access, feed_header(generation));
    if (!f.is_open() || ::fstat(f.fd(), &own) != 0) return -1;
    *fresh = true;
    if (f.made()) g_restarts.fetch_add(1, std::memory_order_relaxed);
    return own.st_size;
}

// The generation of the feed open on `fd`, `size` bytes long; none when it
// has no whole header.
std::optional<uint64_t> generation_of(int fd, int64_t size) {
    unsigned char head[kFileHeader];
    if (size < static_cast<int64_t>(kFileHeader) || files::read_at(fd, head, kFileHeader, 0) != 0 ||
        std::memcmp(head, kFileMagic.data(), kFileMagic.size()) != 0) {
        return std::nullopt;
    }
    return get_u64(head + 8);
}

// The one T of `path` in this process, kept for the process's life:
// connections come and go.
template <class T>
T* one_per_path(const std::string& path) {
    static auto* mu = new Mutex();
    static auto* map = new std::unordered_map<std::string, T*>();
    MutexLock lock(*mu);
    T*& t = (*map)[path];
    if (!t) t = new T();
    return t;
}

// ---- the writer: one per feed file in this process ---------------------

// Appends under the log's write lock, which the appending connection holds:
// appenders of every process take turns by it, so records are in commit
// order. The lock of the writer only orders this process's connections
// around the open descriptor.
struct Writer {
    Mutex mu;
    files::WorkingFile file GUARDED_BY(mu);
    uint64_t generation GUARDED_BY(mu) = 0;
    int64_t end GUARDED_BY(mu) = 0;  // the end of the records known whole
    // Where the last records known whole begin, those within
    // kFeedCarryBytes of `end`: what a new generation begins with.
    std::deque<int64_t> starts GUARDED_BY(mu);

    void note_record(int64_t at, int64_t length) EXCLUSIVE_LOCKS_REQUIRED(mu) {
        starts.push_back(at);
        end = at + length;
        while (!starts.empty() && starts.front() < end - static_cast<int64_t>(kFeedCarryBytes)) starts.pop_front();
    }
};

// Begins generation `generation` in the feed open on `fd` (this system's,
// its header checked under the same write lock): nothing but the header.
bool begin_generation(int fd, uint64_t generation) {
    if (::ftruncate(fd, 0) != 0) return false;
    const std::string head = feed_header(generation);
    g_restarts.fetch_add(1, std::memory_order_relaxed);
    return files::write_at(fd, head.data(), head.size(), 0) == 0;
}

// Makes `w` hold the feed at `path` (beside the database `db`) as it is on
// disk, its torn tail cut off. False when the feed cannot be written.
bool settle(Writer& w, const std::string& path, const std::string& db) EXCLUSIVE_LOCKS_REQUIRED(w.mu) {
    bool fresh = false;
    const int64_t size = keep_open(w.file, path, db, files::WorkingAccess::kWriteOrMake, &fresh);
    if (size < 0) return false;
    const int fd = w.file.fd();
    const auto generation = generation_of(fd, size);
    if (!generation && size == 0) {
        // Emptied since it was opened: begun again, as an empty file is taken.
        (void)sqlite3_randomness(sizeof w.generation, &w.generation);
        w.end = static_cast<int64_t>(kFileHeader);
        w.starts.clear();
        return begin_generation(fd, w.generation);
    }
    if (!generation) {
        // Its header written over since it was opened: no longer a feed,
        // whoever wrote there. It is left as it is, and not written again.
        w.file.close();
        return false;
    }
    if (fresh || *generation != w.generation || size < w.end || w.end < static_cast<int64_t>(kFileHeader)) {
        w.generation = *generation;
        w.end = static_cast<int64_t>(kFileHeader);
        w.starts.clear();
    }
    if (size == w.end) return true;
    // Records appended by other processes since: kept while whole.
    std::string bytes(static_cast<size_t>(size - w.end), '\0');
    if (files::read_at(fd, bytes.data(), bytes.size(), w.end) != 0) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t at = 0;
    const int64_t from = w.end;
    while (const size_t n = record_at(p + at, bytes.size() - at)) {
        w.note_record(from + static_cast<int64_t>(at), static_cast<int64_t>(n));
        at += n;
    }
    if (size != w.end && ::ftruncate(fd, w.end) != 0) return false;
    return true;
}

// Begins the next generation of the feed open in `w` with the last records
// of the one it ends, so that a follower a little behind still finds its
// chain. False when the feed cannot be written.
bool next_generation(Writer& w) EXCLUSIVE_LOCKS_REQUIRED(w.mu) {
    const int fd = w.file.fd();
    std::string tail;
    const int64_t tail_at = w.starts.empty() ? w.end : w.starts.front();
    tail.resize(static_cast<size_t>(w.end - tail_at));
    if (!tail.empty() && files::read_at(fd, tail.data(), tail.size(), tail_at) != 0) tail.clear();
    if (!begin_generation(fd, ++w.generation)) return false;
    const std::deque<int64_t> carried = std::move(w.starts);
    w.starts.clear();
    w.end = static_cast<int64_t>(kFileHeader);
    // Torn, the carried part is cut by the next settle; the generation
    // holds less, never a wrong record.
    if (tail.empty() || files::write_at(fd, tail.data(), tail.size(), w.end) != 0) return true;
    for (size_t i = 0; i < carried.size(); ++i) {
        const int64_t next = i + 1 < carried.size() ? carried[i + 1] : tail_at + static_cast<int64_t>(tail.size());
        w.note_record(carried[i] - tail_at + static_cast<int64_t>(kFileHeader), next - carried[i]);
    }
    return true;
}

void append(const std::string& path, const std::string& db, const StateId& before, const StateId& after, FeedKind kind,
            std::string_view payload) {
    std::string record;
    record.reserve(kRecordHead + payload.size() + kRecordTail);
    put_u32(record, kRecordMagic);
    put_u32(record, static_cast<uint32_t>(kRecordHead + payload.size() + kRecordTail));
    record.push_back(static_cast<char>(kind));
    record.append(3, '\0');
    record.append(reinterpret_cast<const char*>(before.bytes.data()), kHeader);
    record.append(reinterpret_cast<const char*>(after.bytes.data()), kHeader);
    record.append(payload);
    put_u64(record, checksum(reinterpret_cast<const unsigned char*>(record.data()), record.size()));

    Writer& w = *one_per_path<Writer>(path);
    MutexLock lock(w.mu);
    if (!settle(w, path, db)) return;  // no record: the readers read the store
    if (w.end + static_cast<int64_t>(record.size()) > kMaxFeedBytes && !next_generation(w)) return;
    if (files::write_at(w.file.fd(), record.data(), record.size(), w.end) != 0) {
        // Whatever part landed is a torn tail, cut by the next append.
        return;
    }
    w.note_record(w.end, static_cast<int64_t>(record.size()));
    g_appended.fetch_add(1, std::memory_order_relaxed);
}

// ---- the reader: one per feed file in this process -------------------

struct StateHash {
    size_t operator()(const StateId& s) const { return static_cast<size_t>(checksum(s.bytes.data(), s.bytes.size())); }
};

struct Reader {
    Mutex mu;
    files::WorkingFile file GUARDED_BY(mu);
    uint64_t generation GUARDED_BY(mu) = 0;
    int64_t end GUARDED_BY(mu) = 0;  // records read up to here
    std::vector<FeedLink> links GUARDED_BY(mu);
    std::unordered_map<StateId, size_t, StateHash> from GUARDED_BY(mu);  // before -> its link

    void forget() EXCLUSIVE_LOCKS_REQUIRED(mu) {
        end = 0;
        links.clear();
        from.clear();
    }
};

// Reads what was appended to the feed at `path` since the last look.
// False when there is no feed to read.
bool catch_up(Reader& r, const std::string& path, const std::string& db) EXCLUSIVE_LOCKS_REQUIRED(r.mu) {
    bool fresh = false;
    const int64_t size = keep_open(r.file, path, db, files::WorkingAccess::kRead, &fresh);
    const auto generation = size < 0 ? std::nullopt : generation_of(r.file.fd(), size);
    if (fresh || !generation || *generation != r.generation || size < r.end) {
        r.forget();
        if (generation) r.generation = *generation;
    }
    if (!generation) return false;
    if (r.end < static_cast<int64_t>(kFileHeader)) r.end = static_cast<int64_t>(kFileHeader);
    if (size == r.end) return true;
    std::string bytes(static_cast<size_t>(size - r.end), '\0');
    if (files::read_at(r.file.fd(), bytes.data(), bytes.size(), r.end) != 0) return true;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t at = 0;
    // A record still being written, or torn, is read again next time.
    while (const size_t n = record_at(p + at, bytes.size() - at)) {
        FeedLink link;
        link.kind = static_cast<FeedKind>(p[at + 8]);
        std::memcpy(link.before.bytes.data(), p + at + 12, kHeader);
        std::memcpy(link.after.bytes.data(), p + at + 12 + kHeader, kHeader);
        if (link.kind == FeedKind::Described) {
            link.payload = std::make_shared<const std::string>(reinterpret_cast<const char*>(p + at + kRecordHead),
                                                               n - kRecordHead - kRecordTail);
        }
        // A state left again after a restart of the feed names its latest step.
        r.from[link.before] = r.links.size();
        r.links.push_back(std::move(link));
        at += n;
    }
    r.end += static_cast<int64_t>(at);
    return true;
}

// SQLite's full name of `conn`'s database file; empty for none.
std::string db_path_of(Connection& conn) {
    const char* name = sqlite3_db_filename(conn.raw(), "main");
    return name ? std::string(name) : std::string();
}

// Whether `conn`'s database file was opened through this system's VFS,
// which keeps the feed beside it: a store in memory has no file, and a
// connection of another VFS no feed.
bool through_feed_vfs(Connection& conn) {
    return sqlite3_file_control(conn.raw(), "main", kOpHasFeed, nullptr) == SQLITE_OK;
}

// The feed of `conn`'s database: its path, the database's, and this
// process's reader of it.
struct FeedOf {
    std::string db;
    std::string path;
    Reader* reader = nullptr;
};
std::optional<FeedOf> feed_of(Connection& conn) {
    FeedOf f;
    f.db = db_path_of(conn);
    if (f.db.empty()) return std::nullopt;
    f.path = f.db + std::string(kFeedSuffix);
    f.reader = one_per_path<Reader>(f.path);
    return f;
}

// Appends to `chain` the records that lead on from `at` to `to`; false where
// a state has none, or past `max_links` records.
bool walk(Reader& r, StateId at, const StateId& to, size_t max_links, std::vector<FeedLink>& chain)
    EXCLUSIVE_LOCKS_REQUIRED(r.mu) {
    while (!(at == to)) {
        if (chain.size() >= max_links) return false;
        const auto it = r.from.find(at);
        if (it == r.from.end()) return false;
        chain.push_back(r.links[it->second]);
        at = chain.back().after;
    }
    return true;
}

}  // namespace

bool StateId::exact() const {
    uint32_t salts[2];
    std::memcpy(salts, bytes.data() + kSaltAt, sizeof salts);
    return bytes[kIsInitAt] == 1 && (salts[0] != 0 || salts[1] != 0);
}

uint32_t StateId::frames() const { return get_u32(bytes.data() + kFramesAt); }

bool StateId::same_log(const StateId& other) const {
    return std::memcmp(bytes.data() + kSaltAt, other.bytes.data() + kSaltAt, 8) == 0;
}

// ---- the VFS's side --------------------------------------------------

namespace feed_hooks {

struct FileState {
    std::string db;                                 // the database's path
    std::string feed;                               // the feed's path
    const volatile unsigned char* index = nullptr;  // region 0 of the log index
    uint32_t exclusive = 0;                         // slots this connection holds exclusively
    std::optional<StateId> snapshot;                // of the read mark held
    // In place when this connection's last hold of the write lock ended:
    // what its last commit published, or the restart of the log it ran after
    // that commit, or the state a write that published nothing began from.
    std::optional<StateId> committed;
    bool staged = false;
    FeedKind staged_kind = FeedKind::Undescribed;
    std::string staged_payload;
};

FileState* opened(const char* path) {
    auto* s = new FileState();
    s->db = path;
    s->feed = std::string(path).append(kFeedSuffix);
    return s;
}

void closed(FileState* state) { delete state; }

void mapped(FileState* state, int region, volatile void* base) {
    if (region == 0) state->index = static_cast<const volatile unsigned char*>(base);
}

void unmapped(FileState* state) {
    state->index = nullptr;
    state->snapshot.reset();
}

void locked(FileState* state, int offset, int n, int flags, int rc) {
    if (rc != SQLITE_OK) return;
    const uint32_t slots = ((uint32_t{1} << n) - 1) << offset;
    if (flags & SQLITE_SHM_UNLOCK) {
        if (flags & SQLITE_SHM_EXCLUSIVE) {
            state->exclusive &= ~slots;
            if (offset == kWriteSlot) {
                state->staged = false;
                state->staged_payload = std::string();
            }
        } else if (offset >= kFirstReadSlot && offset <= kLastReadSlot) {
            state->snapshot.reset();
        }
        return;
    }
    if (flags & SQLITE_SHM_EXCLUSIVE) {
        state->exclusive |= slots;
        // Nobody else publishes while the lock is held, so the state in
        // place now is the one the hold leaves unless it publishes another
        // (barrier). A header caught half written is no state: SQLite
        // rebuilds the index under this lock, and that publish names one.
        if (offset == kWriteSlot) state->committed = state->index ? whole_state(state->index) : std::nullopt;
        return;
    }
    // A read mark taken: SQLite checks next that the header it read is still
    // the one in place, and takes the mark again when it moved, so the last
    // copy taken here is the header of the snapshot.
    if (n == 1 && offset >= kFirstReadSlot && offset <= kLastReadSlot && state->index)
        state->snapshot = read_state(state->index);
}

void barrier(FileState* state) {
    if (!state->index || !(state->exclusive & (uint32_t{1} << kWriteSlot))) return;
    const StateId now = read_state(state->index);
    const StateId next = read_state(state->index + kHeader);
    if (now == next) return;
    // The writer has written the second copy and will write the first after
    // this barrier: `now` is the state before, `next` the one it publishes.
    FeedKind kind = FeedKind::Undescribed;
    std::string_view payload;
    if (state->exclusive & (uint32_t{1} << kRecoverSlot)) {
        kind = FeedKind::Undescribed;  // rebuilt from the log: whatever came before
    } else if (get_u32(now.bytes.data() + kChangeAt) == get_u32(next.bytes.data() + kChangeAt) &&
               get_u32(next.bytes.data() + kFramesAt) == 0) {
        kind = FeedKind::Restart;
    } else if (state->staged) {
        kind = state->staged_kind;
        if (kind == FeedKind::Described) payload = state->staged_payload;
    }
    // What the hold leaves so far. A restart after this connection's own
    // commit names that commit's content too: the feed holds the step
    // between them, so a reader whose snapshot reads the new log is reached.
    state->committed = next;
    steps::reached(kStepFeedAppend);
    append(state->feed, state->db, now, next, kind, payload);
    if (kind != FeedKind::Restart) {
        state->staged = false;
        state->staged_payload = std::string();
    }
}

bool file_control(FileState* state, int op, void* arg, int* rc) {
    *rc = SQLITE_OK;
    switch (op) {
        case kOpStage: {
            auto* staged = static_cast<std::pair<FeedKind, std::string>*>(arg);
            state->staged = true;
            state->staged_kind = staged->first;
            state->staged_payload = std::move(staged->second);
            if (state->staged_payload.size() > kMaxFeedPayload) {
                state->staged_kind = FeedKind::Undescribed;
                state->staged_payload = std::string();
            }
            return true;
        }
        case kOpSnapshot:
            if (!state->snapshot) {
                *rc = SQLITE_NOTFOUND;
            } else {
                *static_cast<StateId*>(arg) = *state->snapshot;
            }
            return true;
        case kOpHasFeed: return true;
        case kOpCommitted:
            if (!state->committed) {
                *rc = SQLITE_NOTFOUND;
            } else {
                *static_cast<StateId*>(arg) = *state->committed;
            }
            return true;
        default: return false;
    }
}

void deleted(const char* name) {
    constexpr std::string_view kLog = "-wal";
    const std::string_view named(name ? name : "");
    if (!named.ends_with(kLog)) return;
    std::string feed(named.substr(0, named.size() - kLog.size()));
    feed.append(kFeedSuffix);
    // Only this system's feed: another memory may bear the name.
    (void)files::remove_working_file(feed, files::kFeedFile);
}

}  // namespace feed_hooks

void stage_commit(Connection& conn, FeedKind kind, std::string payload) {
    if (!conn.is_open() || conn.inherited()) return;
    std::pair<FeedKind, std::string> staged{kind, std::move(payload)};
    (void)sqlite3_file_control(conn.raw(), "main", kOpStage, &staged);
}

std::optional<StateId> snapshot_state(Connection& conn) {
    if (!conn.is_open() || conn.inherited()) return std::nullopt;
    StateId s;
    if (sqlite3_file_control(conn.raw(), "main", kOpSnapshot, &s) != SQLITE_OK) return std::nullopt;
    return s;
}

std::optional<StateId> committed_state(Connection& conn) {
    if (!conn.is_open() || conn.inherited()) return std::nullopt;
    StateId s;
    if (sqlite3_file_control(conn.raw(), "main", kOpCommitted, &s) != SQLITE_OK) return std::nullopt;
    return s;
}

std::optional<std::vector<FeedLink>> feed_chain(Connection& conn, const StateId& from, const StateId& to,
                                                size_t max_links) {
    std::vector<FeedLink> chain;
    if (from == to) return chain;
    if (!from.exact() || !to.exact()) return std::nullopt;
    const auto feed = feed_of(conn);
    if (!feed) return std::nullopt;
    Reader& r = *feed->reader;
    MutexLock lock(r.mu);
    if (!catch_up(r, feed->path, feed->db) || !walk(r, from, to, max_links, chain)) return std::nullopt;
    return chain;
}

std::optional<FeedPlace> feed_place(Connection& conn) {
    if (!conn.is_open() || conn.inherited()) return std::nullopt;
    const auto feed = feed_of(conn);
    if (!feed) return std::nullopt;
    Reader& r = *feed->reader;
    MutexLock lock(r.mu);
    if (!catch_up(r, feed->path, feed->db)) return std::nullopt;
    return FeedPlace{r.generation, r.links.size()};
}

std::optional<std::vector<FeedLink>> feed_chain_after(Connection& conn, const FeedPlace& place, const StateId& from,
                                                      const StateId& to, size_t max_links) {
    if (from.exact()) return feed_chain(conn, from, to, max_links);
    if (!to.exact()) return std::nullopt;
    const auto feed = feed_of(conn);
    if (!feed) return std::nullopt;
    Reader& r = *feed->reader;
    MutexLock lock(r.mu);
    if (!catch_up(r, feed->path, feed->db)) return std::nullopt;
    // Records are read again from the start of a generation, at the same
    // places; another generation numbers them anew.
    if (r.generation != place.generation || r.links.size() < place.records) return std::nullopt;
    // The state a log not begun shows leads on once at most after `place`:
    // that commit begins the log, and no later state shows it again while
    // the index lives (this process's connections keep it).
    const auto first = r.from.find(from);
    if (first == r.from.end() || first->second < place.records) return std::nullopt;
    std::vector<FeedLink> chain{r.links[first->second]};
    if (!walk(r, chain.back().after, to, max_links, chain)) return std::nullopt;
    return chain;
}

bool described_between(Connection& conn, const StateId& from, const StateId& to) {
    const auto chain = feed_chain(conn, from, to);
    if (!chain) return false;
    for (const FeedLink& link : *chain) {
        if (link.kind == FeedKind::Undescribed) return false;
    }
    return true;
}

InPlaceRun InPlaceRun::begin(Connection& conn) {
    InPlaceRun run;
    if (!conn.is_open() || conn.inherited() || !through_feed_vfs(conn)) return run;
    const auto feed = feed_of(conn);
    if (!feed) return run;
    uint64_t generation = 0;
    (void)sqlite3_randomness(sizeof generation, &generation);
    run.file_ = files::WorkingFile::open(feed->path, feed->db, files::kFeedFile, files::WorkingAccess::kWriteOrMake,
                                         feed_header(generation));
    if (run.file_.is_open() && !files::lock_byte(run.file_.fd(), F_RDLCK, kRunByte, false)) run.file_.close();
    return run;
}

bool in_place_run_going(Connection& conn) {
    if (!conn.is_open() || conn.inherited() || !through_feed_vfs(conn)) return false;
    const auto feed = feed_of(conn);
    if (!feed) return false;
    Reader& r = *feed->reader;
    MutexLock lock(r.mu);
    bool fresh = false;
    if (keep_open(r.file, feed->path, feed->db, files::WorkingAccess::kRead, &fresh) < 0) return false;
    if (fresh) r.forget();
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kRunByte;
    fl.l_len = 1;
    // Another description's lock on the byte, whoever holds it.
    return ::fcntl(r.file.fd(), F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

FeedCounts feed_counts() {
    return {g_appended.load(std::memory_order_relaxed), g_restarts.load(std::memory_order_relaxed)};
}

}  // namespace qv::sqlite
