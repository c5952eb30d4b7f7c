#include "corelib/sqlite/log_pages.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "corelib/sqlite/big_endian.h"
#include "corelib/util/mutex.h"

namespace qv::sqlite {
namespace {

// The log's layout (walformat.html): a 32-byte header, then frames of a
// 24-byte header and a page each. Salts are compared as the bytes they are:
// the log index header keeps them as the log's header has them.
constexpr int64_t kLogHeader = 32;
constexpr int64_t kFrameHeader = 24;
constexpr size_t kLogPageSizeAt = 8;
constexpr size_t kLogSaltAt = 16;
constexpr size_t kFrameSaltAt = 8;
constexpr size_t kIndexSaltAt = 32;
constexpr size_t kSaltBytes = 8;

// The open log file of `conn`'s main database, or nullptr when it has none.
sqlite3_file* log_file(Connection& conn) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(conn.raw(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &file) != SQLITE_OK) return nullptr;
    return file != nullptr && file->pMethods != nullptr ? file : nullptr;
}

sqlite3_file* database_file(Connection& conn) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(conn.raw(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK) return nullptr;
    return file != nullptr && file->pMethods != nullptr ? file : nullptr;
}

// Reads `n` bytes at `offset`; a short read is an error here (SQLite fills
// the rest with zeros and says so), since every byte asked for is committed.
int read_at(sqlite3_file* file, void* out, int64_t n, int64_t offset) {
    return file->pMethods->xRead(file, out, static_cast<int>(n), offset);
}

int64_t frame_offset(uint32_t frame, int64_t page_size) {
    return kLogHeader + (static_cast<int64_t>(frame) - 1) * (kFrameHeader + page_size);
}

enum class LogOfState { Ours, Gone, Unreadable };

// The log of `conn` as state `at` describes it (Ours): its file, open,
// whose header has `at`'s salts and pages of `page_size` bytes; Gone when
// that log began again or was cut off since, Unreadable when it cannot be
// read.
LogOfState log_of(Connection& conn, const StateId& at, int64_t page_size, sqlite3_file*& log) {
    log = log_file(conn);
    if (log == nullptr) return LogOfState::Unreadable;
    std::array<unsigned char, kLogHeader> header{};
    const int rc = read_at(log, header.data(), kLogHeader, 0);
    if (rc == SQLITE_IOERR_SHORT_READ) return LogOfState::Gone;
    if (rc != SQLITE_OK) return LogOfState::Unreadable;
    const uint32_t size = u32_at(header.data() + kLogPageSizeAt);
    if ((size == 1 ? 65536 : int64_t{size}) != page_size) return LogOfState::Unreadable;
    if (std::memcmp(header.data() + kLogSaltAt, at.bytes.data() + kIndexSaltAt, kSaltBytes) != 0) {
        return LogOfState::Gone;
    }
    return LogOfState::Ours;
}

// The log of `conn` as the exact state `at` describes it; nullptr when
// log_of tells otherwise.
sqlite3_file* log_of_state(Connection& conn, const StateId& at, int64_t page_size) {
    sqlite3_file* log = nullptr;
    if (!at.exact() || log_of(conn, at, page_size, log) != LogOfState::Ours) return nullptr;
    return log;
}

// The page frame `frame` of `log` wrote, or 0 when the frame is not of the
// log whose salts `at` carries (or cannot be read).
uint32_t frame_page(sqlite3_file* log, const StateId& at, uint32_t frame, int64_t page_size) {
    std::array<unsigned char, kFrameHeader> header{};
    if (read_at(log, header.data(), kFrameHeader, frame_offset(frame, page_size)) != SQLITE_OK) return 0;
    if (std::memcmp(header.data() + kFrameSaltAt, at.bytes.data() + kIndexSaltAt, kSaltBytes) != 0) return 0;
    return u32_at(header.data());
}

// Fields of the log index header (walformat.html), in the machine's order.
constexpr size_t kIndexBigEndianAt = 13;  // bigEndCksum
constexpr size_t kIndexFrameSumAt = 24;   // aFrameCksum: the last frame's checksum
constexpr size_t kFrameCommitAt = 4;      // a commit's database size; 0 in its other frames
constexpr size_t kFrameSumAt = 16;

uint32_t native_u32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The log's checksum (fileformat2.html, "Checksum Algorithm") of `n` bytes
// (a multiple of 8) continued from `sum`, the words read in the byte order
// the log's header chose.
void checksum_words(bool big_endian, const unsigned char* p, size_t n, uint32_t sum[2]) {
    uint32_t s1 = sum[0];
    uint32_t s2 = sum[1];
    for (size_t i = 0; i + 8 <= n; i += 8) {
        const uint32_t a =
            big_endian
                ? u32_at(p + i)
                : (uint32_t{p[i]} | uint32_t{p[i + 1]} << 8 | uint32_t{p[i + 2]} << 16 | uint32_t{p[i + 3]} << 24);
        const uint32_t b =
            big_endian
                ? u32_at(p + i + 4)
                : (uint32_t{p[i + 4]} | uint32_t{p[i + 5]} << 8 | uint32_t{p[i + 6]} << 16 | uint32_t{p[i + 7]} << 24);
        s1 += a + s2;
        s2 += b + s1;
    }
    sum[0] = s1;
    sum[1] = s2;
}

// The pages written by the commits of `from`'s log past `from`, when that
// log was begun again once since (`to` is of the next log) and its frames
// past `from`'s are still in place: the next log writes from its first
// frame on, so those beyond `to`'s last frame are the old ones, each told
// by its log's salts and by checksums that run on from `from`'s last frame.
// Its commits end at the last frame that ends a commit before a frame that
// is not the next one (the log began again only once it was folded whole
// into the file, up to its last commit). nullopt when the log was begun
// again more than once, or one of those frames, or the one that tells the
// end, is not in place.
std::optional<std::vector<uint32_t>> pages_of_log_before(sqlite3_file* log, const StateId& from, const StateId& to,
                                                         int64_t page_size) {
    // Each restart adds one to the first salt.
    if (u32_at(to.bytes.data() + kIndexSaltAt) != u32_at(from.bytes.data() + kIndexSaltAt) + 1) {
        return std::nullopt;
    }
    const bool big_endian = from.bytes[kIndexBigEndianAt] != 0;
    uint32_t sum[2] = {native_u32(from.bytes.data() + kIndexFrameSumAt),
                       native_u32(from.bytes.data() + kIndexFrameSumAt + 4)};
    std::vector<unsigned char> frame(static_cast<size_t>(kFrameHeader + page_size));
    std::vector<uint32_t> pages;
    size_t committed = 0;  // pages of whole commits
    for (uint32_t f = from.frames() + 1;; ++f) {
        if (f <= to.frames()) return std::nullopt;  // written over by the next log
        // Past the file's end the log may have gone on (a log cut to a
        // limit after it began again): only a frame that is not its next
        // tells where it ended.
        if (read_at(log, frame.data(), static_cast<int64_t>(frame.size()), frame_offset(f, page_size)) != SQLITE_OK) {
            return std::nullopt;
        }
        if (std::memcmp(frame.data() + kFrameSaltAt, from.bytes.data() + kIndexSaltAt, kSaltBytes) != 0) break;
        checksum_words(big_endian, frame.data(), 8, sum);
        checksum_words(big_endian, frame.data() + kFrameHeader, static_cast<size_t>(page_size), sum);
        if (sum[0] != u32_at(frame.data() + kFrameSumAt) || sum[1] != u32_at(frame.data() + kFrameSumAt + 4)) {
            break;
        }
        pages.push_back(u32_at(frame.data()));
        if (u32_at(frame.data() + kFrameCommitAt) != 0) committed = pages.size();
    }
    pages.resize(committed);
    return pages;
}

}  // namespace

std::optional<std::vector<LogPage>> pages_written_between(Connection& conn, const StateId& from, const StateId& to,
                                                          int64_t page_size) {
    const uint32_t first = from.frames() + 1;
    const uint32_t last = to.frames();
    if (!from.same_log(to) || from.frames() > last) return std::nullopt;
    std::vector<LogPage> pages;
    if (first > last) return pages;
    sqlite3_file* log = log_of_state(conn, to, page_size);
    if (log == nullptr) return std::nullopt;
    std::unordered_map<uint32_t, uint32_t> latest;
    for (uint32_t frame = first; frame <= last; ++frame) {
        const uint32_t page = frame_page(log, to, frame, page_size);
        if (page == 0) return std::nullopt;
        latest[page] = frame;
    }
    pages.reserve(latest.size());
    for (const auto& [page, frame] : latest) pages.push_back(LogPage{page, frame});
    std::sort(pages.begin(), pages.end(), [](const LogPage& a, const LogPage& b) { return a.page < b.page; });
    return pages;
}

std::optional<std::vector<LogPage>> pages_written_since(Connection& conn, const StateId& from, const StateId& to,
                                                        int64_t page_size, uint32_t* frames_read) {
    const StateId* base = &from;
    std::optional<std::vector<FeedLink>> chain;
    if (!from.same_log(to)) {
        chain = feed_chain(conn, from, to);
        // The one restart must be the first step: a commit before it wrote
        // frames the new log no longer holds.
        if (!chain || chain->empty() || chain->front().kind != FeedKind::Restart) return std::nullopt;
        base = &chain->front().after;
    }
    auto pages = pages_written_between(conn, *base, to, page_size);
    if (pages && frames_read != nullptr) *frames_read = to.frames() - base->frames();
    return pages;
}

Status read_log_page(Connection& conn, uint32_t frame, std::span<unsigned char> out) {
    sqlite3_file* log = log_file(conn);
    if (log == nullptr) return conn.error_from(SQLITE_IOERR_READ);
    const int64_t page_size = static_cast<int64_t>(out.size());
    const int rc = read_at(log, out.data(), page_size, frame_offset(frame, page_size) + kFrameHeader);
    if (rc != SQLITE_OK) return conn.error_from(rc);
    return Status::Ok();
}

Result<bool> read_page_at(Connection& conn, const StateId& at, uint32_t page, std::span<unsigned char> out) {
    const int64_t page_size = static_cast<int64_t>(out.size());
    if (page == 0) return false;
    if (at.frames() > 0) {
        sqlite3_file* log = log_of_state(conn, at, page_size);
        if (log == nullptr) return false;
        for (uint32_t frame = at.frames(); frame >= 1; --frame) {
            const uint32_t written = frame_page(log, at, frame, page_size);
            if (written == 0) return false;
            if (written != page) continue;
            QV_CHECK(read_log_page(conn, frame, out));
            return true;
        }
    }
    sqlite3_file* db = database_file(conn);
    if (db == nullptr) return false;
    const int rc = read_at(db, out.data(), page_size, (static_cast<int64_t>(page) - 1) * page_size);
    if (rc != SQLITE_OK) return conn.error_from(rc);
    return true;
}

// What this process read of one database's log: the page each frame wrote,
// for the frames 1..read of the log whose salts are `salts`. A log begun
// again gets a Frames of its own, so what a StatePages reads of its state's
// log stays as it was whatever other states are read meanwhile.
struct StatePages::Frames {
    explicit Frames(const unsigned char* log_salts) { std::memcpy(salts.data(), log_salts, kSaltBytes); }
    std::array<unsigned char, kSaltBytes> salts{};  // set before it is shared, never changed
    Mutex mu;
    uint32_t read GUARDED_BY(mu) = 0;
    std::vector<uint32_t> page_of GUARDED_BY(mu);                                  // frame f's page at f - 1
    std::unordered_map<uint32_t, std::vector<uint32_t>> frames_of GUARDED_BY(mu);  // ascending
};

namespace {

constexpr size_t kFrameLogs = 16;  // databases whose frames are kept

struct FrameRegistry {
    Mutex mu;
    std::list<std::pair<std::string, std::shared_ptr<StatePages::Frames>>> lru GUARDED_BY(mu);  // latest first
};

FrameRegistry& frame_registry() {
    static auto* r = new FrameRegistry();  // never destroyed: detached threads may outlive statics
    return *r;
}

}  // namespace

StatePages::StatePages(Connection& conn, const StateId& at, int64_t page_size)
    : conn_(conn), at_(at), page_size_(page_size), file_(database_file(conn)) {
    if (page_size <= 0 || file_ == nullptr) return;
    // A log no writer began since the file was opened: every page is the
    // file's (what was written before is no state this can name).
    if (!at.exact()) {
        valid_ = at.frames() == 0;
        return;
    }
    // A reader that began once its log was wholly copied into the file
    // reads the file alone, and that log may begin again or be cut off
    // under it: its pages are then the file's, which no checkpoint writes
    // while it reads (a reader of the log keeps it from beginning again).
    sqlite3_file* log = nullptr;
    if (at.frames() > 0) {
        switch (log_of(conn, at, page_size, log)) {
            case LogOfState::Ours: break;
            case LogOfState::Gone: valid_ = true; return;
            case LogOfState::Unreadable: return;
        }
    }
    const char* name = sqlite3_db_filename(conn.raw(), "main");
    if (name == nullptr || *name == '\0') return;
    const unsigned char* salts = at.bytes.data() + kIndexSaltAt;
    FrameRegistry& r = frame_registry();
    {
        MutexLock lock(r.mu);
        auto it = std::find_if(r.lru.begin(), r.lru.end(), [&](const auto& e) { return e.first == name; });
        if (it != r.lru.end() && std::memcmp(it->second->salts.data(), salts, kSaltBytes) == 0) {
            r.lru.splice(r.lru.begin(), r.lru, it);
            frames_ = it->second;
        } else {
            if (it != r.lru.end()) r.lru.erase(it);
            frames_ = std::make_shared<Frames>(salts);
            r.lru.emplace_front(name, frames_);
            if (r.lru.size() > kFrameLogs) r.lru.pop_back();
        }
    }
    MutexLock lock(frames_->mu);
    Frames& f = *frames_;
    for (uint32_t frame = f.read + 1; frame <= at.frames(); ++frame) {
        std::array<unsigned char, kFrameHeader> header{};
        const int rc = read_at(log, header.data(), kFrameHeader, frame_offset(frame, page_size));
        const bool ours = rc == SQLITE_OK &&
                          std::memcmp(header.data() + kFrameSaltAt, at.bytes.data() + kIndexSaltAt, kSaltBytes) == 0;
        const uint32_t page = ours ? u32_at(header.data()) : 0;
        if (page == 0) {
            // The log began again under a reader of the file alone (above),
            // or cannot be read: the next reader starts afresh.
            MutexLock registry(r.mu);
            auto it = std::find_if(r.lru.begin(), r.lru.end(), [&](const auto& e) { return e.second == frames_; });
            if (it != r.lru.end()) r.lru.erase(it);
            frames_.reset();
            valid_ = rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ;
            return;
        }
        f.page_of.push_back(page);
        f.frames_of[page].push_back(frame);
        f.read = frame;
    }
    valid_ = true;
}

StatePages::~StatePages() = default;

uint32_t StatePages::frame_of(uint32_t page) {
    if (!valid_ || at_.frames() == 0 || !frames_) return 0;
    MutexLock lock(frames_->mu);
    if (frames_->read < at_.frames()) return UINT32_MAX;
    const auto it = frames_->frames_of.find(page);
    if (it == frames_->frames_of.end()) return 0;
    const auto& frames = it->second;
    const auto past = std::upper_bound(frames.begin(), frames.end(), at_.frames());
    return past == frames.begin() ? 0 : *(past - 1);
}

bool StatePages::in_file(uint32_t page) { return page != 0 && frame_of(page) == 0; }

Status StatePages::read(uint32_t page, std::span<unsigned char> out) {
    if (page == 0) return Error("page out of range");
    const uint32_t frame = frame_of(page);
    if (frame == UINT32_MAX) return Error("the log began again");
    if (frame != 0) {
        // The frame with its header, in one read: a reader that began once
        // the log was wholly copied into the file reads the file alone, and
        // does not keep the log from beginning again (or being cut off)
        // under it. Its frames are then another log's or gone, and the
        // file holds its state's pages, which no checkpoint may write while
        // it reads.
        sqlite3_file* log = log_file(conn_);
        if (log == nullptr) return conn_.error_from(SQLITE_IOERR_READ);
        thread_local std::vector<unsigned char> framed;
        framed.resize(static_cast<size_t>(kFrameHeader + page_size_));
        const int rc =
            read_at(log, framed.data(), static_cast<int64_t>(framed.size()), frame_offset(frame, page_size_));
        const bool ours = rc == SQLITE_OK && u32_at(framed.data()) == page &&
                          std::memcmp(framed.data() + kFrameSaltAt, at_.bytes.data() + kIndexSaltAt, kSaltBytes) == 0;
        if (ours) {
            std::memcpy(out.data(), framed.data() + kFrameHeader, static_cast<size_t>(page_size_));
            return Status::Ok();
        }
        if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return conn_.error_from(rc);
    }
    return read_file(page, out);
}

Status StatePages::read_file(uint32_t page, std::span<unsigned char> out) const {
    if (page == 0 || file_ == nullptr) return Error("page out of range");
    const int rc = read_at(file_, out.data(), page_size_, (static_cast<int64_t>(page) - 1) * page_size_);
    if (rc != SQLITE_OK) return conn_.error_from(rc);
    return Status::Ok();
}

std::optional<std::vector<uint32_t>> StatePages::written_since(const StateId& from) {
    if (!valid_ || !frames_) return std::nullopt;
    const StateId* base = &from;
    std::optional<std::vector<FeedLink>> chain;
    std::vector<uint32_t> pages;
    if (!from.same_log(at_)) {
        chain = feed_chain(conn_, from, at_);
        if (chain && !chain->empty() && chain->front().kind == FeedKind::Restart) {
            base = &chain->front().after;
        } else {
            // The commits of the earlier log past `from`, read from its
            // frames the new log has not written over; then every frame of
            // the new one.
            sqlite3_file* log = log_file(conn_);
            if (log == nullptr || !from.exact()) return std::nullopt;
            auto before = pages_of_log_before(log, from, at_, page_size_);
            if (!before) return std::nullopt;
            pages = std::move(*before);
            static const StateId kLogStart;
            base = &kLogStart;
        }
    }
    if (base->frames() > 0 && (!base->same_log(at_) || base->frames() > at_.frames())) return std::nullopt;
    {
        MutexLock lock(frames_->mu);
        if (frames_->read < at_.frames()) return std::nullopt;
        pages.insert(pages.end(), frames_->page_of.begin() + base->frames(), frames_->page_of.begin() + at_.frames());
    }
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    return pages;
}

}  // namespace qv::sqlite
