#include "corelib/store/file_copies.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "corelib/sqlite/commit_feed.h"
#include "corelib/sqlite/log_pages.h"
#include "corelib/sqlite/sqlite.h"
#include "corelib/sqlite/wal_batch_vfs.h"
#include "corelib/store/id_counters.h"
#include "corelib/store/migrate.h"
#include "corelib/store/schema.h"
#include "corelib/store/schema_shape.h"
#include "corelib/store/store.h"
#include "corelib/util/database_files.h"
#include "corelib/util/files.h"
#include "corelib/util/log.h"
#include "corelib/util/test_steps.h"
#include "corelib/util/working_file.h"

namespace qv::store {

namespace {

constexpr const char* kLogTarget = "quorvel_core::store";
constexpr std::string_view kVacuumInto = "VACUUM INTO ?1";
constexpr std::string_view kUserVersion = "PRAGMA user_version";
constexpr std::string_view kCountSchema = "SELECT COUNT(*) FROM sqlite_master";
constexpr std::string_view kNotReadable = "{} is not a readable database";
constexpr std::string_view kNotThisSchema = "{} is not a store of schema version {}: {}";
constexpr std::string_view kTableExists = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1";
constexpr std::string_view kPageSize = "PRAGMA page_size";
constexpr std::string_view kPageCount = "PRAGMA page_count";
constexpr std::string_view kWalMode = "PRAGMA journal_mode = WAL";
constexpr std::string_view kSequenceTable = "sqlite_sequence";
constexpr std::string_view kSequences = "SELECT name, seq FROM sqlite_sequence";
// A counter never goes down; one for a table the content lacks is not added.
constexpr std::string_view kRaiseSequence = "UPDATE sqlite_sequence SET seq = ?2 WHERE name = ?1 AND seq < ?2";
constexpr std::string_view kAddSequence =
    "INSERT INTO sqlite_sequence (name, seq) SELECT ?1, ?2"
    " WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = ?1)"
    " AND EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)";
// The page size holds once the first write (entering WAL mode) fixes it; a
// pragma takes no bound value, and the size is an integer.
constexpr std::string_view kSetPageSizeAndWal = "PRAGMA page_size = {}; PRAGMA journal_mode = WAL";

// A connection of its own on a plain file name, waiting for locks as the
// pool does: through the pool's VFS, so that its writes take their turn
// with the pool's (write_turn.h).
Result<sqlite::Connection> open_plain(const std::filesystem::path& path, int flags) {
    QV_TRY(name, sqlite::FileName::of(path));
    QV_TRY(conn, sqlite::Connection::open(name, flags, sqlite::wal_batch_vfs_name()));
    QV_CHECK(conn.busy_timeout(kBusyTimeoutMs));
    return conn;
}

Result<bool> has_table(sqlite::Connection& conn, std::string_view table) {
    QV_TRY(stmt, conn.prepare(kTableExists));
    QV_CHECK(stmt.bind(1, table));
    QV_TRY(row, stmt.step());
    return row && stmt.column_int64(0) > 0;
}

// Why `conn` failed with `rc`: the system's reason when SQLite saw one (no
// space, file too large), then SQLite's text without the file's name (the
// caller names the file it was writing).
std::string failure_reason(sqlite::Connection& conn, int rc) {
    std::string why =
        (sqlite3_errcode(conn.raw()) & 0xff) == (rc & 0xff) ? sqlite3_errmsg(conn.raw()) : sqlite3_errstr(rc);
    if (const int err = sqlite3_system_errno(conn.raw()); err != 0) {
        why = fmt::format("{} ({})", std::generic_category().message(err), why);
    }
    return why;
}

// The failure of a write into the file at `path` through `conn`.
Error write_failure(std::string_view what, sqlite::Connection& conn, int rc) {
    return Error(fmt::format("could not write {}: {}", what, failure_reason(conn, rc)));
}

struct Sequence {
    std::string name;
    int64_t seq = 0;
};

Result<std::vector<Sequence>> read_sequences(sqlite::Connection& conn) {
    std::vector<Sequence> out;
    QV_TRY(present, has_table(conn, kSequenceTable));
    if (!present) return out;
    QV_TRY(stmt, conn.prepare(kSequences));
    for (;;) {
        QV_TRY(row, stmt.step());
        if (!row) break;
        out.push_back(Sequence{stmt.column_text(0), stmt.column_int64(1)});
    }
    return out;
}

// Moves the new lesson rows of `scratch` (on `conn`) above the ids `live`
// has handed out when it handed out more since `new_ids` was taken.
Status move_new_ids(sqlite::Connection& conn, sqlite::Connection& live, const NewLessonIds& new_ids) {
    QV_TRY(edges, ids_handed_out(live, LessonTable::kCausalEdges));
    if (edges > new_ids.edges_above) {
        QV_CHECK(move_ids_up(conn, LessonTable::kCausalEdges, new_ids.edges_above, edges - new_ids.edges_above,
                             new_ids.edges_naming_new));
    }
    QV_TRY(metas, ids_handed_out(live, LessonTable::kMetaEdges));
    if (metas > new_ids.meta_edges_above) {
        QV_CHECK(
            move_ids_up(conn, LessonTable::kMetaEdges, new_ids.meta_edges_above, metas - new_ids.meta_edges_above));
    }
    return Status::Ok();
}

// Raises the counters of the database on `conn` to at least `seqs`, after
// moving its new lesson rows (`new_ids`) above what `live` handed out, in
// one transaction.
Status raise_sequences(sqlite::Connection& conn, const std::vector<Sequence>& seqs, sqlite::Connection& live,
                       const NewLessonIds* new_ids) {
    if (seqs.empty() && new_ids == nullptr) return Status::Ok();
    QV_TRY(present, has_table(conn, kSequenceTable));
    if (!present) return Status::Ok();
    QV_TRY(tx, sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Immediate));
    if (new_ids != nullptr) QV_CHECK(move_new_ids(conn, live, *new_ids));
    QV_TRY(raise, conn.prepare(kRaiseSequence));
    QV_TRY(add, conn.prepare(kAddSequence));
    for (const Sequence& s : seqs) {
        QV_CHECK(raise.bind_all(s.name, s.seq));
        QV_TRY(raised, raise.execute());
        (void)raised;
        QV_CHECK(add.bind_all(s.name, s.seq));
        QV_TRY(added, add.execute());
        (void)added;
    }
    return tx.commit();
}

// One online backup, stepped by hand: a first step of no pages takes the
// destination's write lock and keeps it until the last step commits;
// finishing earlier rolls the destination back and lets the lock go.
class PageCopy {
public:
    PageCopy(sqlite::Connection& from, sqlite::Connection& to) : to_(to) {
        backup_ = sqlite3_backup_init(to.raw(), "main", from.raw(), "main");
    }
    PageCopy(const PageCopy&) = delete;
    PageCopy& operator=(const PageCopy&) = delete;
    ~PageCopy() {
        if (backup_ != nullptr) sqlite3_backup_finish(backup_);
    }

    // Takes the destination's write lock, waiting as its busy timeout says.
    Status lock() {
        if (backup_ == nullptr) return to_.error_from(sqlite3_errcode(to_.raw()));
        const int rc = sqlite3_backup_step(backup_, 0);
        if (rc == SQLITE_OK) return Status::Ok();
        // A source of no pages is copied at once; a store always has some.
        if (rc == SQLITE_DONE) return Error("the new content is empty");
        return finish_with(rc);
    }

    // Copies every page and commits the destination.
    Status copy_all() {
        const int rc = sqlite3_backup_step(backup_, -1);
        if (rc != SQLITE_DONE) return finish_with(rc);
        const int finish = sqlite3_backup_finish(backup_);
        backup_ = nullptr;
        if (finish != SQLITE_OK) return to_.error_from(finish);
        return Status::Ok();
    }

private:
    Status finish_with(int rc) {
        sqlite3_backup_finish(backup_);
        backup_ = nullptr;
        return Error(failure_reason(to_, rc));
    }

    sqlite::Connection& to_;
    sqlite3_backup* backup_ = nullptr;
};

nlohmann::ordered_json as_json(const BackupCatchUp& c) {
    return {{"frames_read", c.frames_read}, {"pages_written", c.pages_written}, {"whole_reads", c.whole_reads}};
}

// How long a replacement holds the target's write lock, and for what: the
// debug event "replacement held the write lock" with the time of each part
// and what the backup's catch-ups read ahead of the lock and under it; and
// how long it waited for the lock, and since the last catch-up ahead read
// (a restart of the log in that window costs a whole read under the lock).
class LockHold {
public:
    using Clock = std::chrono::steady_clock;
    // `asked`: when the lock was asked for; `read_at`: when the state the
    // backup holds was read, if one was.
    LockHold(Clock::time_point asked, std::optional<Clock::time_point> read_at) : asked_(asked), read_at_(read_at) {}

    void mark(const char* part) {
        const auto now = std::chrono::steady_clock::now();
        parts_.emplace_back(part, std::chrono::duration<double, std::milli>(now - last_).count());
        last_ = now;
    }
    void log(int64_t replaced_pages, const BackupCatchUps& caught_up) const {
        const double ms = std::chrono::duration<double, std::milli>(last_ - start_).count();
        nlohmann::ordered_json parts = nlohmann::ordered_json::object();
        for (const auto& [name, part_ms] : parts_) parts[name] = part_ms;
        log::debug(kLogTarget, "replacement held the write lock",
                   {{"ms", ms},
                    {"parts", parts},
                    {"replaced_pages", replaced_pages},
                    {"backup", as_json(caught_up.under_lock)},
                    {"backup_ahead", as_json(caught_up.ahead)},
                    {"lock_wait_ms", std::chrono::duration<double, std::milli>(start_ - asked_).count()},
                    {"since_backup_state_ms",
                     read_at_ ? std::chrono::duration<double, std::milli>(start_ - *read_at_).count() : -1.0}});
    }

private:
    Clock::time_point asked_;
    std::optional<Clock::time_point> read_at_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_ = start_;
    std::vector<std::pair<const char*, double>> parts_;
};

// Pages of a backup copied per step: each step ends at a test step
// (kStepBackupPages), the first leaving a backup half written.
constexpr int kBackupPagesPerStep = 256;

// Copies the content `live` reads into the new file `backup`, whose errors
// name it `what`: one snapshot, read in one pass; `counted`, when given,
// receives the rows of that snapshot. Error: "could not write {what}:
// {why}".
Status copy_to_backup(sqlite::Connection& live, const std::filesystem::path& backup, std::string_view what,
                      ContentCounts* counted = nullptr) {
    auto to = open_plain(backup, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!to.ok()) return Error(fmt::format("could not write {}: {}", what, to.error().message));
    // A step outside a transaction reads in one of its own, and SQLite starts
    // the copy over from the first page when another connection committed
    // since the last: under steady writes it would never end, and no single
    // content would be copied. One read transaction across the steps holds
    // one snapshot; reading the schema starts it. A file that cannot be read
    // fails the first step instead, in the words a step gives.
    std::optional<sqlite::Transaction> snapshot;
    if (live.autocommit()) {
        auto begun = sqlite::Transaction::begin(live);
        if (begun.ok()) {
            snapshot.emplace(std::move(begun).value());
            if (!read_schema(live).ok()) snapshot.reset();
        }
    }
    sqlite3_backup* copy = sqlite3_backup_init(to->raw(), "main", live.raw(), "main");
    if (copy == nullptr) return write_failure(what, *to, sqlite3_errcode(to->raw()));
    int step = SQLITE_OK;
    while ((step = sqlite3_backup_step(copy, kBackupPagesPerStep)) == SQLITE_OK) steps::reached(kStepBackupPages);
    const int finish = sqlite3_backup_finish(copy);
    if (step != SQLITE_DONE) return write_failure(what, *to, step);
    if (finish != SQLITE_OK) return write_failure(what, *to, finish);
    if (counted != nullptr) {
        QV_TRY(counts, count_content(live));
        *counted = counts;
    }
    return Status::Ok();
}

// Names the whole backup written in `part`, in the words of write_backup.
// The name gives what it names: only while it names the file written.
Result<std::filesystem::path> publish_backup(const files::RunClaim& part, const BackupTarget& backup) {
    Status synced = files::sync_file(part.path());
    if (!synced.ok()) return synced.error().context(fmt::format("could not write {}", backup.shown.string()));
    steps::reached(kStepBackupWritten);
    if (Status named = check_still_named(part); !named.ok()) {
        return named.error().context(fmt::format("could not write {}", backup.shown.string()));
    }
    QV_TRY(named, backup.publish(part.path()));
    steps::reached(kStepBackupNamed);
    return named;
}

// Claims the run file a backup is written in. Error: "could not write
// {shown}: {why}".
Result<std::unique_ptr<files::RunClaim>> claim_backup_part(const BackupTarget& backup) {
    auto part = files::claim_run_file(backup.dir, backup.run_name, backup.database);
    if (!part.ok()) return part.error().context(fmt::format("could not write {}", backup.shown.string()));
    return part;
}

// Writes `target`'s content as `live` reads it whole to the backup's
// temporary file, syncs it and names it. Returns the name. Error: "could
// not write {shown}: {why}", or the naming's.
Result<std::filesystem::path> write_backup(sqlite::Connection& live, const BackupTarget& backup) {
    // Claimed until it has its name: what is left unnamed goes with the
    // claim, or with a later run's sweep once this one died.
    QV_TRY(part, claim_backup_part(backup));
    QV_CHECK(copy_to_backup(live, part->path(), backup.shown.string()));
    return publish_backup(*part, backup);
}

// Bytes of the backup compared per read while it is brought up to date.
constexpr size_t kCompareBytes = size_t{1} << 20;

Status write_at(int fd, const unsigned char* data, size_t n, off_t at) {
    if (const int err = files::write_at(fd, data, n, at); err != 0) return Error(std::generic_category().message(err));
    return Status::Ok();
}

// What the catch-ups of this process read, ahead of the write lock and
// under it (backup_catch_up_counts).
struct CatchUpCounters {
    std::atomic<uint64_t> frames_read{0};
    std::atomic<uint64_t> pages_written{0};
    std::atomic<uint64_t> whole_reads{0};

    void add(const BackupCatchUp& c) {
        frames_read += c.frames_read;
        pages_written += c.pages_written;
        whole_reads += c.whole_reads;
    }
    BackupCatchUp load() const { return BackupCatchUp{frames_read.load(), pages_written.load(), whole_reads.load()}; }
};
CatchUpCounters g_ahead;
CatchUpCounters g_under_lock;

// Makes the file of `part`, a copy of an earlier content of the database
// `live` reads, byte for byte the content `live` reads now: the image of
// every page (sqlite3_serialize reads them in one read transaction, the
// log's included) is compared with the file, and only the pages that
// differ are written; the file is cut to the image's length. Under the
// write lock, what changed since the copy is a few pages, so little is
// written and synced there. Error: the system's reason, SQLite's.
Status bring_up_to_date(sqlite::Connection& live, const files::RunClaim& part) {
    QV_TRY(page, page_size_of(live));
    if (page <= 0) return Error("no page size");
    sqlite3_int64 size = 0;
    unsigned char* image = sqlite3_serialize(live.raw(), "main", &size, 0);
    if (image == nullptr)
        return live.error_from(sqlite3_errcode(live.raw()) != SQLITE_OK ? sqlite3_errcode(live.raw()) : SQLITE_NOMEM);
    std::unique_ptr<unsigned char, void (*)(void*)> owned(image, sqlite3_free);
    const size_t total = static_cast<size_t>(size);
    const size_t page_bytes = static_cast<size_t>(page);
    const size_t block = std::max(page_bytes, kCompareBytes / page_bytes * page_bytes);
    std::vector<unsigned char> held(block);
    for (size_t at = 0; at < total; at += block) {
        const size_t n = std::min(block, total - at);
        ssize_t got = 0;
        while ((got = ::pread(part.fd(), held.data(), n, static_cast<off_t>(at))) < 0 && errno == EINTR) {}
        const size_t have = got > 0 ? static_cast<size_t>(got) : 0;
        for (size_t p = 0; p < n; p += page_bytes) {
            const size_t len = std::min(page_bytes, n - p);
            if (p + len <= have && std::memcmp(held.data() + p, image + at + p, len) == 0) continue;
            QV_CHECK(write_at(part.fd(), image + at + p, len, static_cast<off_t>(at + p)));
        }
    }
    if (::ftruncate(part.fd(), static_cast<off_t>(total)) != 0) {
        return Error(std::generic_category().message(errno));
    }
    return Status::Ok();
}

// The read of the live content a backup is copied in, and the state the
// backup holds (the copy's, then each catch-up's). The read ends before
// the write lock is asked for: a checkpoint ahead in the queue may be
// waiting for that very reader to begin the log again
// (sqlite/write_turn.h). So the log may begin again before the lock;
// the next catch-up then cannot tell what changed from it.
struct CopiedState {
    std::optional<sqlite::Transaction> read;
    std::optional<sqlite::StateId> state;                          // the one the backup holds, when the log names it
    std::optional<std::chrono::steady_clock::time_point> read_at;  // when that state was read
};

// Begins in `copied` the read of `live` a backup copy is taken in. None
// when the file cannot be read: the copy then fails in its own words.
void begin_copy_read(sqlite::Connection& live, CopiedState& copied) {
    auto begun = sqlite::Transaction::begin(live);
    if (!begun.ok()) return;
    copied.read.emplace(std::move(begun).value());
    if (!read_schema(live).ok()) copied.read.reset();
}

// Once `live`'s content is copied into `part` in the read of `copied`:
// notes the state it read and writes its first page as that state has it
// (an online backup stamps its own change counter there), then ends the
// read. Without a state or that page, the first catch-up reads the whole
// content.
Status note_copied_state(sqlite::Connection& live, const files::RunClaim& part, CopiedState& copied) {
    if (!copied.read) return Status::Ok();
    Status noted = [&]() -> Status {
        auto state = sqlite::snapshot_state(live);
        if (!state) return Status::Ok();
        QV_TRY(page, page_size_of(live));
        if (page <= 0) return Status::Ok();
        std::vector<unsigned char> first(static_cast<size_t>(page));
        QV_TRY(read, sqlite::read_page_at(live, *state, 1, first));
        if (!read) return Status::Ok();
        QV_CHECK(write_at(part.fd(), first.data(), first.size(), 0));
        copied.state = state;
        copied.read_at = std::chrono::steady_clock::now();
        return Status::Ok();
    }();
    copied.read.reset();
    return noted;
}

// Makes `part`, which holds the content of `copied.state`, byte for byte
// the content `live` reads now, and records that content's state in
// `copied.state`: both in one read transaction, so the state recorded is
// the content written. Reads only the frames the log holds past the
// recorded state, or those of a log begun again right after it, and writes
// the pages they wrote (the file cut or grown to the content's size); when
// the log cannot tell (it began again after a commit since, the feed does
// not tell, or no state was recorded), compares the whole content
// (bring_up_to_date).
// Adds to `counts` what it read. Error: the system's reason, SQLite's.
Status catch_up(sqlite::Connection& live, const files::RunClaim& part, CopiedState& copied, BackupCatchUp& counts) {
    QV_TRY(read, sqlite::Transaction::begin(live));
    QV_CHECK(read_schema(live));
    QV_TRY(page, page_size_of(live));
    QV_TRY(page_count, live.query_int64(kPageCount));
    const auto now = sqlite::snapshot_state(live);
    std::optional<std::vector<sqlite::LogPage>> pages;
    uint32_t frames = 0;
    if (copied.state && now && page > 0) pages = sqlite::pages_written_since(live, *copied.state, *now, page, &frames);
    if (pages) counts.frames_read += frames;
    // Until the backup is written whole it is of no recorded state.
    copied.state.reset();
    if (pages) {
        std::vector<unsigned char> bytes(static_cast<size_t>(page));
        for (const sqlite::LogPage& p : *pages) {
            if (p.page > page_count) continue;
            QV_CHECK(sqlite::read_log_page(live, p.frame, bytes));
            QV_CHECK(write_at(part.fd(), bytes.data(), bytes.size(), static_cast<off_t>(p.page - 1) * page));
            ++counts.pages_written;
        }
        if (::ftruncate(part.fd(), static_cast<off_t>(page_count * page)) != 0) {
            return Error(std::generic_category().message(errno));
        }
    } else {
        ++counts.whole_reads;
        QV_CHECK(bring_up_to_date(live, part));
    }
    QV_CHECK(read.commit());
    copied.state = now;
    copied.read_at = std::chrono::steady_clock::now();
    return Status::Ok();
}

// The rounds of catch-up before the write lock. One catches up by the
// frames written since the copy; when a restart of the log between the copy
// and that round made it read the whole content, what arrived meanwhile is
// caught up by one more round, so the one under the lock covers only what
// arrived after it.
constexpr int kRoundsAhead = 2;

// Catches `part` up in rounds before the write lock (catch_up), counted in
// `ahead`: up to kRoundsAhead, one more only after a whole read. Returns
// whether a round read the whole content.
Result<bool> catch_up_ahead(sqlite::Connection& live, const files::RunClaim& part, CopiedState& copied,
                            BackupCatchUp& ahead) {
    BackupCatchUp counts;
    Status current = Status::Ok();
    for (int round = 0; round < kRoundsAhead && current.ok(); ++round) {
        const uint64_t whole_before = counts.whole_reads;
        current = catch_up(live, part, copied, counts);
        // A round by the log's frames was quick: little arrived during it.
        // After a whole read, what arrived meanwhile is caught up by the
        // frames since the state it recorded.
        if (counts.whole_reads == whole_before || !copied.state) break;
    }
    g_ahead.add(counts);
    ahead += counts;
    if (!current.ok()) return current.error();
    return counts.whole_reads > 0;
}

// Before the write lock: copies into `part` the content `live` reads (none
// when the target has no content), syncs it, then catches it up ahead
// (counted in `ahead`) and syncs what that wrote. A last catch-up follows
// right before the lock, unsynced: a sync takes tens of milliseconds beside
// busy writers, and a restart of the log between the last catch-up and the
// lock costs a whole read under it; what the last one writes is a few pages,
// synced under the lock with the rest. `copied` is left with the state the
// backup holds. Error: "could not write {shown}: {why}".
Status copy_backup_ahead(sqlite::Connection* live, const files::RunClaim& part, const BackupTarget& backup,
                         CopiedState& copied, BackupCatchUp& ahead) {
    const std::string shown = backup.shown.string();
    const auto failed = [&shown](const Error& e) { return e.context(fmt::format("could not write {}", shown)); };
    const auto sync = [&part, &failed]() -> Status {
        if (Status synced = files::sync_file(part.path()); !synced.ok()) return failed(synced.error());
        return Status::Ok();
    };
    if (live != nullptr) {
        begin_copy_read(*live, copied);
        QV_CHECK(copy_to_backup(*live, part.path(), shown));
        if (Status noted = note_copied_state(*live, part, copied); !noted.ok()) return failed(noted.error());
    }
    QV_CHECK(sync());
    steps::reached(kStepBackupCopied);
    if (live != nullptr) {
        auto caught_up = catch_up_ahead(*live, part, copied, ahead);
        if (!caught_up.ok()) return failed(caught_up.error());
        QV_CHECK(sync());
        auto last = catch_up_ahead(*live, part, copied, ahead);
        if (!last.ok()) return failed(last.error());
        // A whole read leaves as many pages unsynced as the writers changed
        // in all: not for the lock.
        if (*last) QV_CHECK(sync());
    }
    steps::reached(kStepBackupCaughtUp);
    return Status::Ok();
}

}  // namespace

BackupCatchUps backup_catch_up_counts() { return BackupCatchUps{g_ahead.load(), g_under_lock.load()}; }

Status copy_pages(sqlite::Connection& from, sqlite::Connection& to) {
    sqlite3_backup* backup = sqlite3_backup_init(to.raw(), "main", from.raw(), "main");
    if (backup == nullptr) return to.error_from(sqlite3_errcode(to.raw()));
    const int step = sqlite3_backup_step(backup, -1);
    const int finish = sqlite3_backup_finish(backup);
    if (step != SQLITE_DONE) return to.error_from(step);
    if (finish != SQLITE_OK) return to.error_from(finish);
    return Status::Ok();
}

Status read_schema(sqlite::Connection& conn) {
    QV_TRY(tables, conn.query_int64(kCountSchema));
    (void)tables;
    return Status::Ok();
}

Status vacuum_into(const std::filesystem::path& db, const std::filesystem::path& target) {
    QV_TRY(conn, open_plain(db, SQLITE_OPEN_READWRITE));
    // The target is opened as ATTACH opens a name: a URI when it looks like
    // one, hence the file name.
    QV_TRY(target_name, sqlite::FileName::of(target));
    QV_TRY(stmt, conn.prepare(kVacuumInto));
    QV_CHECK(stmt.bind(1, target_name.str()));
    QV_TRY(done, stmt.execute());
    (void)done;
    return Status::Ok();
}

Status check_store_file(const std::filesystem::path& path) {
    // Read-write when the file allows it: the last connection to close then
    // folds the log it opened and removes the companions. Nothing is written.
    auto conn = open_plain(path, SQLITE_OPEN_READWRITE);
    auto version = [&]() -> Result<int64_t> {
        if (!conn.ok()) return conn.error();
        // Reading the schema makes SQLite parse the file's header and pages.
        QV_CHECK(read_schema(*conn));
        return conn->query_int64(kUserVersion);
    }();
    if (!version.ok()) return version.error().context(fmt::format(kNotReadable, path.string()));
    if (*version > SCHEMA_VERSION) return migrate::newer_version_error(*version);
    if (*version != SCHEMA_VERSION) {
        return Error(fmt::format(kNotThisSchema, path.string(), SCHEMA_VERSION,
                                 fmt::format("its user_version is {}", *version)));
    }
    QV_TRY(difference, schema_difference(*conn));
    if (difference) return Error(fmt::format(kNotThisSchema, path.string(), SCHEMA_VERSION, *difference));
    return Status::Ok();
}

Result<sqlite::Connection> open_existing(const std::filesystem::path& path) {
    return open_plain(path, SQLITE_OPEN_READWRITE);
}

Result<int64_t> page_size_of(sqlite::Connection& conn) { return conn.query_int64(kPageSize); }

Status create_with_page_size(const std::filesystem::path& path, int64_t page_size) {
    QV_TRY(conn, open_plain(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    return conn.exec(fmt::format(fmt::runtime(kSetPageSizeAndWal), page_size));
}

bool refused_as_damaged(const std::filesystem::path& path) {
    // Read-write, as open_existing: closing leaves no companion it made.
    auto conn = open_plain(path, SQLITE_OPEN_READWRITE);
    if (!conn.ok() || read_schema(*conn).ok()) return false;
    return sqlite::is_damaged_file(sqlite3_errcode(conn->raw()));
}

Status install_copy(const std::filesystem::path& source, const std::filesystem::path& target) {
    QV_TRY(from, open_plain(source, SQLITE_OPEN_READONLY));
    QV_TRY(to, open_plain(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    return copy_pages(from, to);
}

Result<std::optional<std::filesystem::path>> replace_content(const files::RunClaim& scratch, sqlite::Connection& built,
                                                             const std::filesystem::path& target,
                                                             const BackupTarget* backup, const NewLessonIds* new_ids) {
    std::optional<std::filesystem::path> named;
    auto replace = [&]() -> Status {
        QV_TRY(pages, built.query_int64(kPageCount));
        if (pages <= 0) return Error(fmt::format("{} holds no database", scratch.path().string()));
        QV_TRY(to, open_plain(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
        QV_TRY(target_pages, to.query_int64(kPageCount));
        // Another connection reads a file in WAL mode while this one holds
        // the write lock; a rollback journal's lock would shut it out. A store
        // is in WAL mode from its first open; a file of no pages has nothing
        // to read and takes the page size of what goes in.
        if (target_pages > 0) QV_CHECK(to.exec(kWalMode));
        // The backup is copied, synced and caught up before the lock; under
        // the lock only the pages written since are.
        std::optional<sqlite::Connection> live;
        std::unique_ptr<files::RunClaim> part;
        CopiedState copy_read;
        BackupCatchUps caught_up;
        if (target_pages > 0) {
            QV_TRY(opened, open_plain(target, SQLITE_OPEN_READWRITE));
            live.emplace(std::move(opened));
        }
        if (backup != nullptr) {
            QV_TRY(claimed, claim_backup_part(*backup));
            part = std::move(claimed);
            QV_CHECK(copy_backup_ahead(live ? &*live : nullptr, *part, *backup, copy_read, caught_up.ahead));
        }
        PageCopy install(built, to);
        const auto asked = std::chrono::steady_clock::now();
        Status locked = install.lock();
        if (!locked.ok()) return locked.error().context(fmt::format("lock {}", target.string()));
        LockHold hold(asked, copy_read.read_at);
        if (backup != nullptr) {
            // Under the lock no other writer commits: what `live` reads now
            // is the content about to be replaced.
            if (live) {
                Status current = catch_up(*live, *part, copy_read, caught_up.under_lock);
                g_under_lock.add(caught_up.under_lock);
                if (!current.ok()) {
                    return current.error().context(fmt::format("could not write {}", backup->shown.string()));
                }
            }
            QV_TRY(written, publish_backup(*part, *backup));
            named = std::move(written);
            hold.mark("backup_ms");
        }
        // What goes in is what the run built: the name it was built under
        // must name that file still, before it is written (SQLite refuses a
        // write to a file removed under it) and right before the install.
        QV_CHECK(check_still_named(scratch));
        if (live) {
            auto seqs = read_sequences(*live);
            Status raised = seqs.ok() ? raise_sequences(built, *seqs, *live, new_ids) : Status(seqs.error());
            if (!raised.ok()) {
                QV_CHECK(check_still_named(scratch));
                return raised.error().context(fmt::format("raise the id counters of {}", scratch.path().string()));
            }
            hold.mark("ids_ms");
        }
        // Whole, too: a file cut short reads as fewer pages (or none) and
        // would be installed as such. One window stays: a cut between this
        // look and the copy's reads, most often refused by SQLite as a
        // header counting more pages than the file has.
        QV_CHECK(check_still_whole(scratch));
        Status copied = install.copy_all();
        if (!copied.ok()) return copied.error().context(fmt::format("install {}", target.string()));
        hold.mark("install_ms");
        hold.log(target_pages, caught_up);
        steps::reached(kStepInstalled);
        return Status::Ok();
    };
    Status done = replace();
    if (!done.ok()) {
        if (named) remove_database_files(*named);
        // A failure reading the file the run built is that file's, whatever
        // SQLite's words named ("lock {target}: database disk image is
        // malformed"): the content replaced is as it was.
        return built_file_error(scratch, done.error());
    }
    return named;
}

void remove_database_files(const std::filesystem::path& db) {
    std::error_code ec;
    std::filesystem::remove(db, ec);
    // "-turn" and "-feed" only when they are this system's: another memory
    // may bear such a name.
    files::remove_companions(db);
}

Status backup_file(const std::filesystem::path& source, const std::filesystem::path& dest, std::string_view what) {
    // Read-write, so that the log of a writer that died can be recovered.
    QV_TRY(from, open_plain(source, SQLITE_OPEN_READWRITE));
    return copy_to_backup(from, dest, what);
}

Result<ContentCounts> backup_file_counted(const std::filesystem::path& source, const std::filesystem::path& dest,
                                          std::string_view what) {
    QV_TRY(from, open_plain(source, SQLITE_OPEN_READWRITE));
    ContentCounts counted;
    QV_CHECK(copy_to_backup(from, dest, what, &counted));
    return counted;
}

Status fold_log(const std::filesystem::path& path) {
    std::filesystem::path wal = path;
    wal += "-wal";
    std::error_code ec;
    if (std::filesystem::file_size(wal, ec) == 0 || ec) return Status::Ok();
    QV_TRY(conn, open_plain(path, SQLITE_OPEN_READWRITE));
    // A connection knows the file is in WAL mode once it has read it; a
    // checkpoint before that does nothing.
    if (!read_schema(conn).ok()) return Error(failure_reason(conn, sqlite3_extended_errcode(conn.raw())));
    const int rc = sqlite3_wal_checkpoint_v2(conn.raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (rc != SQLITE_OK) return Error(failure_reason(conn, rc));
    return Status::Ok();
}

Result<std::filesystem::path> backup_to(const CausalStore& store, const BackupTarget& backup) {
    QV_TRY(pc, store.conn());
    return write_backup(pc.conn(), backup);
}

}  // namespace qv::store
