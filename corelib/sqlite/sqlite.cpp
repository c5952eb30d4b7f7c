/*
 * Wraps SQLite handles so that connections, prepared statements and transactions release
 * themselves and report failures as Error values. An open checks the file, turns on extended
 * result codes and registers the connection before handing it out; SQL then runs through exec or
 * through a Statement that is bound, stepped and read. Statements taken through the cache return
 * to their connection's idle list when released, so the two share that list and the connection
 * must outlive them. Failing calls pass through error_from, which records the code and builds the
 * message. Transaction guards send their SQL through the same connection and share its savepoint
 * depth. A fork makes handles unusable in the child, so the entry points test for that before
 * touching SQLite.
 */
#include "corelib/sqlite/sqlite.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <list>
#include <utility>

#include "corelib/sqlite/like_any_length.h"
#include "corelib/sqlite/open_checks.h"
#include "corelib/sqlite/open_connections.h"
#include "corelib/sqlite/open_failure.h"
#include "corelib/sqlite/write_turn.h"
#include "corelib/util/claimed_names.h"

namespace qv::sqlite {

// Idle prepared statements of one connection, most recently returned first.
struct StatementCache {
    // Counts idle statements, not those checked out. When a 65th comes back, the one at the end of
    // the list, returned longest ago, is finalized.
    static constexpr size_t kCapacity = 64;
    std::list<std::pair<std::string, sqlite3_stmt*>> idle;

    // Removes the entry it finds, so the caller owns the statement and two users never step the
    // same one. A second request for the same text meanwhile gets nullptr, unless another copy is
    // idle, and prepares its own.
    sqlite3_stmt* take(std::string_view sql) {
        for (auto it = idle.begin(); it != idle.end(); ++it) {
            if (it->first == sql) {
                sqlite3_stmt* s = it->second;
                idle.erase(it);
                return s;
            }
        }
        return nullptr;
    }
    // Takes ownership of `stmt`. Duplicates are kept: if one text was checked out twice, both
    // copies end up idle side by side and each counts toward the capacity.
    void give(std::string key, sqlite3_stmt* stmt) {
        idle.emplace_front(std::move(key), stmt);
        while (idle.size() > kCapacity) {
            sqlite3_finalize(idle.back().second);
            idle.pop_back();
        }
    }
    // Reaches idle statements only; one that is checked out is not in the list and stays with its
    // Statement.
    void clear() {
        for (auto& [sql, s] : idle) sqlite3_finalize(s);
        idle.clear();
    }
};

namespace {

constexpr const char* kMsgForked = "connection opened before the process forked";

const char* type_name(int t) {
    switch (t) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

}  // namespace

// ---------------------------------------------------------------- Statement

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      conn_(other.conn_),
      cached_(other.cached_),
      generation_(other.generation_),
      cache_key_(std::move(other.cache_key_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held so far goes back to its cache or is finalized before its fields are
        // overwritten. The self-assignment test above matters because this would otherwise give
        // away the very statement being kept.
        release();
        stmt_ = std::exchange(other.stmt_, nullptr);
        conn_ = other.conn_;
        cached_ = other.cached_;
        generation_ = other.generation_;
        cache_key_ = std::move(other.cache_key_);
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
    if (!stmt_) return;
    if (inherited()) {
        stmt_ = nullptr;  // finalized with its connection by the fork
        return;
    }
    // A connection that was closed or moved from has no handle, so a cached statement that
    // outlasted the close is finalized instead of entering an emptied cache. That also lets a
    // close SQLite had deferred complete.
    if (cached_ && conn_ && conn_->is_open()) {
        conn_->return_to_cache(std::move(cache_key_), stmt_);
    } else {
        sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
}

// Going through the connection also records the code as its last error. A default-constructed
// Statement has no connection and gets the generic text of the code.
Error Statement::fail(int rc) const {
    if (conn_) return conn_->error_from(rc);
    return Error(sqlite3_errstr(rc));
}

Status Statement::bind(int index, int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) return fail(rc);
    return Status::Ok();
}

Status Statement::bind(int index, double value) {
    int rc = sqlite3_bind_double(stmt_, index, value);
    if (rc != SQLITE_OK) return fail(rc);
    return Status::Ok();
}

Status Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so the view may point into a
    // temporary. The explicit length means it needs no terminating NUL.
    int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return fail(rc);
    return Status::Ok();
}

Status Statement::bind_static(int index, std::string_view text) {
    int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK) return fail(rc);
    return Status::Ok();
}

Status Statement::bind(int index, Blob blob) {
    // A zero-length blob is still a BLOB, not NULL.
    static const char kEmpty = 0;
    // SQLite binds NULL when handed a null pointer, so a default Blob points at this one static
    // byte instead. With size 0 the byte is never read.
    const void* data = blob.data ? blob.data : &kEmpty;
    int rc = sqlite3_bind_blob64(stmt_, index, data, blob.size, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return fail(rc);
    return Status::Ok();
}

Status Statement::bind(int index, std::nullptr_t) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) return fail(rc);
    return Status::Ok();
}

Result<bool> Statement::step() {
    assert(!NoSqlScope::active());
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The error is built before the reset, while the connection's code and message still describe
    // this failure. The reset then leaves the statement ready to be bound and run again.
    Error e = fail(rc);
    sqlite3_reset(stmt_);
    return e;
}

Result<int64_t> Statement::execute() {
    assert(!NoSqlScope::active());
    for (;;) {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) continue;
        if (rc == SQLITE_DONE) break;
        Error e = fail(rc);
        sqlite3_reset(stmt_);
        return e;
    }
    // The count belongs to the connection: SQLite sets it when an INSERT, UPDATE or DELETE
    // completes. After a statement of another kind, such as COMMIT, this is still the number the
    // last of those left.
    int64_t n = sqlite3_changes64(sqlite3_db_handle(stmt_));
    sqlite3_reset(stmt_);
    return n;
}

void Statement::reset() { sqlite3_reset(stmt_); }
void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int i) const {
    const char* n = sqlite3_column_name(stmt_, i);
    return n ? n : "";
}

ColumnType Statement::column_type(int i) const { return static_cast<ColumnType>(sqlite3_column_type(stmt_, i)); }

int64_t Statement::column_int64(int i) const { return sqlite3_column_int64(stmt_, i); }
double Statement::column_double(int i) const { return sqlite3_column_double(stmt_, i); }

std::string Statement::column_text(int i) const {
    // The text is fetched before its length because this call may convert the value to UTF-8, and
    // sqlite3_column_bytes then gives the size of the converted form. Building the string from
    // that length keeps embedded NUL bytes.
    const unsigned char* p = sqlite3_column_text(stmt_, i);
    int n = sqlite3_column_bytes(stmt_, i);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::vector<uint8_t> Statement::column_blob(int i) const {
    const void* p = sqlite3_column_blob(stmt_, i);
    int n = sqlite3_column_bytes(stmt_, i);
    // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both read as an
    // empty vector here. get_opt_blob tells them apart.
    if (!p || n <= 0) return {};
    auto b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

// The index is tested first because SQLite leaves the type of a column out of range undefined.
// Text in column 2 named "id", read with get_int64, gives "Invalid column type Text at index: 2,
// name: id".
Error Statement::type_error(int i) const {
    if (i < 0 || i >= column_count()) return Error(fmt::format("Invalid column index: {}", i));
    return Error(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(sqlite3_column_type(stmt_, i)),
                             i, column_name(i)));
}

Result<int64_t> Statement::get_int64(int i) const {
    if (i < 0 || i >= column_count() || sqlite3_column_type(stmt_, i) != SQLITE_INTEGER) return type_error(i);
    return column_int64(i);
}

Result<double> Statement::get_double(int i) const {
    if (i < 0 || i >= column_count()) return type_error(i);
    int t = sqlite3_column_type(stmt_, i);
    // Integers pass because SQLite converts them on reading: a stored 3 reads as 3.0. Text that
    // looks like a number is still refused.
    if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return type_error(i);
    return column_double(i);
}

Result<std::string> Statement::get_text(int i) const {
    if (i < 0 || i >= column_count() || sqlite3_column_type(stmt_, i) != SQLITE_TEXT) return type_error(i);
    return column_text(i);
}

Result<std::vector<uint8_t>> Statement::get_blob(int i) const {
    if (i < 0 || i >= column_count() || sqlite3_column_type(stmt_, i) != SQLITE_BLOB) return type_error(i);
    return column_blob(i);
}

namespace {
// Shared by the get_opt_ readers. NULL becomes an empty optional only for an index in range; a
// wrong index falls through to `get`, whose strict reader reports it, so a mistyped column does
// not pass for a missing value.
template <class T, class F>
Result<std::optional<T>> opt_of(const Statement& s, int i, F get) {
    if (i >= 0 && i < s.column_count() && s.is_null(i)) return std::optional<T>();
    auto r = get();
    if (!r.ok()) return r.error();
    return std::optional<T>(std::move(r).value());
}
}  // namespace

Result<std::optional<int64_t>> Statement::get_opt_int64(int i) const {
    return opt_of<int64_t>(*this, i, [&] { return get_int64(i); });
}
Result<std::optional<double>> Statement::get_opt_double(int i) const {
    return opt_of<double>(*this, i, [&] { return get_double(i); });
}
Result<std::optional<std::string>> Statement::get_opt_text(int i) const {
    return opt_of<std::string>(*this, i, [&] { return get_text(i); });
}
Result<std::optional<std::vector<uint8_t>>> Statement::get_opt_blob(int i) const {
    return opt_of<std::vector<uint8_t>>(*this, i, [&] { return get_blob(i); });
}

std::string Statement::sql() const {
    const char* s = stmt_ ? sqlite3_sql(stmt_) : nullptr;
    return s ? s : "";
}

// --------------------------------------------------------------- Connection

Connection::Connection() : cache_(std::make_unique<StatementCache>()) {}

// The serial moves with the handle, so one Connection at a time carries it, and the source reads
// as closed.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      serial_(std::exchange(other.serial_, 0)),
      generation_(other.generation_),
      cache_(std::move(other.cache_)),
      last_error_code_(other.last_error_code_),
      savepoint_depth_(other.savepoint_depth_),
      shown_(std::move(other.shown_)) {
    // The source gets an empty cache of its own, since prepare_cached and cached_statement_count
    // use cache_ without testing it for null.
    other.cache_ = std::make_unique<StatementCache>();
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // Closes the database held so far, finalizing its idle statements, before the other handle
        // takes its place.
        close();
        db_ = std::exchange(other.db_, nullptr);
        serial_ = std::exchange(other.serial_, 0);
        generation_ = other.generation_;
        cache_ = std::move(other.cache_);
        other.cache_ = std::make_unique<StatementCache>();
        last_error_code_ = other.last_error_code_;
        savepoint_depth_ = other.savepoint_depth_;
        shown_ = std::move(other.shown_);
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
    if (!db_) return;
    if (inherited()) {
        // The fork closed the handle, and its statements with it.
        if (cache_) cache_->idle.clear();
    } else {
        // Reported while the handle still exists: once it is closed, its address may be given to
        // another connection.
        note_closed(db_);
        if (cache_) cache_->clear();
        // sqlite3_close_v2 defers the close until any statement still alive is
        // finalized, so a leaked statement cannot make this fail.
        sqlite3_close_v2(db_);
    }
    // With no handle, a second close does nothing, and statements released later see the
    // connection as closed.
    db_ = nullptr;
    serial_ = 0;
    savepoint_depth_ = 0;
}

Result<Connection> Connection::open_uri(const std::string& uri, int flags) {
    // The empty path has two effects in open_name: check_opened_database is skipped, and failures
    // carry SQLite's text without a path in front.
    return open_name(uri, flags | SQLITE_OPEN_URI, nullptr, std::string());
}

namespace {

// Failures of the database file itself rather than of a statement.
bool is_file_failure(int rc) {
    // The low byte of an extended code is its primary code: SQLITE_IOERR_READ is 266, and 266 &
    // 0xff is 10, SQLITE_IOERR. The test therefore works for both kinds.
    switch (rc & 0xff) {
        case SQLITE_CANTOPEN:
        case SQLITE_NOTADB:
        case SQLITE_READONLY:
        case SQLITE_IOERR:
        case SQLITE_CORRUPT:
        case SQLITE_FULL:
        case SQLITE_PERM:
        case SQLITE_BUSY: return true;
        default: return false;
    }
}

// Failures whose generic text the file system can explain (open_failure.h).
bool is_explained(int rc) {
    switch (rc & 0xff) {
        case SQLITE_CANTOPEN:
        case SQLITE_READONLY:
        case SQLITE_PERM: return true;
        default: return false;
    }
}

// SQLite's text for a failure, behind the file's path when it is the generic
// text of a file failure (a message that names a file of its own stays),
// or the reason the file system gives for it when it gives one. `path`: the
// file as SQLite names it (null: unknown).
std::string failure_text(int rc, const char* message, const std::string& shown, const char* path) {
    std::string text(message);
    if (shown.empty() || !is_file_failure(rc)) return text;
    // Text that differs from both generic forms is specific to this failure and is kept. The
    // extended and the primary code can have different generic texts, so both are compared.
    if (text != sqlite3_errstr(rc) && text != sqlite3_errstr(rc & 0xff)) return text;
    if (path != nullptr && *path != '\0' && is_explained(rc)) {
        if (auto why = explain_open_failure(path, shown)) return std::move(*why);
    }
    // A locked file given as "m.db" ends here as "m.db: database is locked", since SQLITE_BUSY is
    // not among the codes the file system is asked to explain.
    return shown + ": " + text;
}

}  // namespace

Result<Connection> Connection::open(const FileName& file, int flags, const char* vfs) {
    // Keeps the caller's flags from turning a file name into a URI or a memory database.
    flags &= ~(SQLITE_OPEN_URI | SQLITE_OPEN_MEMORY);
    const files::ClaimedName claimed = files::claimed_name(file.str());
    if (claimed == files::ClaimedName::kNone) return open_name(file.str(), flags, vfs, file.shown());
    // A run builds in the file it claims, and in no other: when a cleaner
    // removed it, an open that could create would hand the run an empty file
    // under the name, and a file another put there is not the run's to write.
    // Checked before the open and once open, since the name may move between.
    const auto cannot = [&file]() {
        // Built as if SQLite itself had failed with SQLITE_CANTOPEN, so callers see the usual open
        // failure whichever of the two checks refused.
        return Error(failure_text(SQLITE_CANTOPEN, sqlite3_errstr(SQLITE_CANTOPEN), file.shown(), file.c_str()));
    };
    if (claimed != files::ClaimedName::kClaimedFile) return cannot();
    // Without SQLITE_OPEN_CREATE, a file that vanished after the first check makes the open fail
    // instead of leaving a new empty one.
    QV_TRY(conn, open_name(file.str(), flags & ~SQLITE_OPEN_CREATE, vfs, file.shown()));
    // Returning here destroys `conn`, which closes the handle just opened.
    if (files::claimed_name(file.str()) != files::ClaimedName::kClaimedFile) return cannot();
    return conn;
}

Result<Connection> Connection::open_name(const std::string& name, int flags, const char* vfs, std::string shown) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, vfs);
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a handle even when the open fails. Its message has to be copied
        // before the handle is closed, and the handle must be closed or it leaks.
        Error e(failure_text(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), shown, name.c_str()));
        if (db) sqlite3_close_v2(db);
        return e;
    }
    // A named file, before anything is read from it or written beside it.
    if (!shown.empty()) {
        if (Status checked = check_opened_database(db, shown); !checked.ok()) {
            sqlite3_close_v2(db);
            return checked.error();
        }
    }
    // Without this, step and exec would return primary codes only. is_unique_violation needs the
    // full one: SQLITE_CONSTRAINT_UNIQUE is 2067, while its primary code is just 19.
    sqlite3_extended_result_codes(db, 1);
    if (Status like = register_like_any_length(db); !like.ok()) {
        sqlite3_close_v2(db);
        return like.error();
    }
    // Shared by all threads that open connections, hence atomic. The first connection gets 1,
    // which leaves 0 to mean closed.
    static std::atomic<uint64_t> opened{0};
    Connection c;
    c.generation_ = fork::generation();
    note_open(db);
    // Ownership passes to `c` here. The failure paths above close `db` themselves; from now on the
    // destructor does.
    c.db_ = db;
    c.serial_ = opened.fetch_add(1) + 1;
    c.shown_ = std::move(shown);
    return c;
}

Error Connection::error_from(int rc) {
    last_error_code_ = rc;
    // A turn kept for a second try that SQLite will not make (a read that
    // turned into a write) goes back to the queue.
    if ((rc & 0xff) == SQLITE_BUSY && db_ && !inherited()) {
        (void)sqlite3_file_control(db_, "main", kFcntlTurnStatementFailed, nullptr);
    }
    // The fork closed an inherited handle, so it is not asked for its file name; failure_text
    // accepts null as unknown.
    const char* file = db_ && !inherited() ? sqlite3_db_filename(db_, "main") : nullptr;
    if (db_ && sqlite3_errcode(db_) != SQLITE_OK) {
        // The connection's message belongs to this failure only when its code
        // agrees; otherwise fall back to the generic text of the code.
        if ((sqlite3_extended_errcode(db_) & 0xff) == (rc & 0xff)) {
            return Error(failure_text(rc, sqlite3_errmsg(db_), shown_, file));
        }
    }
    return Error(failure_text(rc, sqlite3_errstr(rc), shown_, file));
}

Status Connection::exec(std::string_view sql) {
    assert(!NoSqlScope::active());
    if (inherited()) return Error(kMsgForked);
    // sqlite3_exec needs a terminating NUL, which a view does not promise. It stops at the first
    // failing statement, and outside a transaction the ones before it stay in effect.
    std::string text(sql);
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return error_from(rc);
    return Status::Ok();
}

Result<Statement> Connection::prepare(std::string_view sql) {
    assert(!NoSqlScope::active());
    if (inherited()) return Error(kMsgForked);
    sqlite3_stmt* stmt = nullptr;
    // Compiles the first statement of `sql` only and does not report what follows it; batches
    // belong in exec.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        if (stmt) sqlite3_finalize(stmt);
        return error_from(rc);
    }
    // SQLite reports success with no statement for text that is empty or just comments. There is
    // no failure code to pass on, so SQLITE_MISUSE is recorded.
    if (!stmt) {
        last_error_code_ = SQLITE_MISUSE;
        return Error("empty SQL statement");
    }
    return Statement(stmt, this, false, generation_);
}

// The exact text is the key, so two queries that differ by one space are cached separately. A miss
// goes through prepare and is then marked so that its release feeds the cache.
Result<Statement> Connection::prepare_cached(std::string_view sql) {
    if (inherited()) return Error(kMsgForked);
    Statement st;
    if (sqlite3_stmt* s = cache_->take(sql)) {
        st = Statement(s, this, true, generation_);
    } else {
        auto r = prepare(sql);
        if (!r.ok()) return r.error();
        st = std::move(r).value();
        st.cached_ = true;
    }
    // Copied now, because the caller's view may be gone by the time the statement is released and
    // needs its key.
    st.cache_key_ = std::string(sql);
    return st;
}

void Connection::return_to_cache(std::string key, sqlite3_stmt* stmt) {
    // Ends a run left half-way, so that an idle statement does not keep a read open on the
    // database.
    sqlite3_reset(stmt);
    // The next user starts with all parameters NULL, and no idle statement keeps a pointer to text
    // bound with bind_static.
    sqlite3_clear_bindings(stmt);
    cache_->give(std::move(key), stmt);
}

size_t Connection::cached_statement_count() const { return cache_->idle.size(); }

namespace {
// Owns the statement, so it is finalized or returned to the cache on each way out, after the value
// has been read. A first column that is NULL reads as 0; only a missing row is an error.
Result<int64_t> first_int64(Result<Statement> st) {
    if (!st.ok()) return st.error();
    auto row = st->step();
    if (!row.ok()) return row.error();
    if (!*row) return Error("Query returned no rows");
    return st->column_int64(0);
}
}  // namespace

Result<int64_t> Connection::query_int64(std::string_view sql) { return first_int64(prepare(sql)); }

Result<int64_t> Connection::query_int64_cached(std::string_view sql) { return first_int64(prepare_cached(sql)); }

Status Connection::busy_timeout(int ms) {
    if (inherited()) return Error(kMsgForked);
    set_busy_timeout(db_, ms);
    // A connection that does not wait for locks does not wait for its turn
    // either; a file of another VFS has no turn to tell.
    int waits = ms > 0 ? 1 : 0;
    (void)sqlite3_file_control(db_, "main", kFcntlWaitForTurn, &waits);
    return Status::Ok();
}

// A closed or inherited connection counts as having no transaction. Transaction::rollback relies
// on this to finish without sending SQL to a handle that is gone.
bool Connection::autocommit() const { return db_ == nullptr || inherited() || sqlite3_get_autocommit(db_) != 0; }
int64_t Connection::last_insert_rowid() const { return inherited() ? 0 : sqlite3_last_insert_rowid(db_); }
int64_t Connection::changes() const { return inherited() ? 0 : sqlite3_changes64(db_); }

// -------------------------------------------------------------- Transaction

namespace {
// BEGIN and COMMIT run through the statement cache, so a transaction parses
// neither: a search commits its bookkeeping in one, a record in another.
Status run_cached(Connection& conn, std::string_view sql) {
    // `stmt` is released when this function returns, so the text is idle in the cache again for
    // the next transaction.
    QV_TRY(stmt, conn.prepare_cached(sql));
    QV_TRY(changed, stmt.execute());
    (void)changed;
    return Status::Ok();
}
}  // namespace

Result<Transaction> Transaction::begin(Connection& conn, Kind kind) {
    // IMMEDIATE takes the write lock now, so a conflict with another writer shows here; DEFERRED
    // takes no lock until a statement needs one.
    QV_CHECK(run_cached(conn, kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
    return Transaction(&conn, 0, true);
}

std::optional<Transaction> Transaction::begin_reads(Connection& conn) {
    // Testing first avoids a BEGIN that would fail inside an open transaction and overwrite the
    // connection's last error code.
    if (!conn.autocommit()) return std::nullopt;
    auto tx = begin(conn);
    if (!tx.ok()) return std::nullopt;
    return std::move(tx).value();
}

Result<Transaction> Transaction::savepoint(Connection& conn) {
    int depth = conn.savepoint_depth_ + 1;
    // Read before the SAVEPOINT runs, since a savepoint outside a transaction starts one and turns
    // autocommit off.
    const bool alone = conn.autocommit();
    QV_CHECK(conn.exec(fmt::format("SAVEPOINT qv_sp{}", depth)));
    // Raised only once SQLite has accepted the savepoint, so a failure leaves the numbering as it
    // was. With depth 1 open, the next is qv_sp2.
    conn.savepoint_depth_ = depth;
    return Transaction(&conn, depth, alone);
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), depth_(other.depth_), outermost_(other.outermost_) {}

Transaction::~Transaction() {
    if (conn_) (void)rollback();
}

Status Transaction::commit() {
    if (!conn_) return Error("transaction already finished");
    if (depth_ == 0) {
        QV_CHECK(run_cached(*conn_, "COMMIT"));
    } else {
        QV_CHECK(conn_->exec(fmt::format("RELEASE qv_sp{}", depth_)));
        // RELEASE also drops savepoints nested inside this one, so the depth is set from this
        // guard's own: releasing qv_sp1 gives 0 even if qv_sp2 was open.
        conn_->savepoint_depth_ = depth_ - 1;
    }
    // Reached only on success. An earlier return keeps conn_, so the commit can be tried again or
    // the destructor rolls back.
    conn_ = nullptr;
    return Status::Ok();
}

Status Transaction::rollback() {
    if (!conn_) return Error("transaction already finished");
    // The guard is finished whatever happens below, so a failed rollback is not repeated by the
    // destructor.
    Connection* c = std::exchange(conn_, nullptr);
    if (depth_ == 0) {
        // A failed statement may already have ended the transaction.
        if (c->autocommit()) return Status::Ok();
        return c->exec("ROLLBACK");
    }
    c->savepoint_depth_ = depth_ - 1;
    // If an error already ended the whole transaction, its savepoints went with it, and ROLLBACK
    // TO would fail for want of the name.
    if (c->autocommit()) return Status::Ok();
    // ROLLBACK TO undoes the changes but leaves the savepoint open; the RELEASE after it removes
    // the savepoint and, when it was the outermost, ends the transaction.
    QV_CHECK(c->exec(fmt::format("ROLLBACK TO qv_sp{}", depth_)));
    return c->exec(fmt::format("RELEASE qv_sp{}", depth_));
}

}  // namespace qv::sqlite
