// Thin RAII layer over the SQLite C API: a connection, prepared statements
// with typed binds and column readers, a per-connection statement cache, and
// a transaction/savepoint guard.
//
// Errors are qv::Error values whose message is SQLite's own text for the
// failure (sqlite3_errmsg, e.g. "UNIQUE constraint failed: chunks.id").
// A failure of the file itself (it cannot be opened, is no database, is
// read-only, damaged, full, locked, or its I/O failed) on a connection to a
// named file reads "{path}: {SQLite's text}", the path as it was given, or,
// where the file system tells why the file could not be opened, read or
// written (a directory, permission denied and by whom, a folder where SQLite
// may not make the log), that reason and what to do (open_failure.h); a
// message of SQLite's that names a file of its own (ATTACH's "unable to open
// database: {file}") stays as it is.
// The extended result code of the last failure of a connection is kept on
// the connection (Connection::last_error_code) so callers can tell, say, a
// uniqueness conflict (SQLITE_CONSTRAINT_UNIQUE / _PRIMARYKEY) from others.
//
// Threading: a Connection is opened in SQLite's multi-thread mode (no mutex of
// its own) and must be used by one thread at a time. Statements must not
// outlive the Connection that prepared them.
//
// Fork: in a forked child a connection of the parent is inherited; the fork
// closed its handle there (open_connections.h). Preparing or running SQL on
// it fails with "connection opened before the process forked", and closing
// it or its statements releases nothing. (No statement outlives the call
// that prepared it, so none is stepped across a fork.)
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "corelib/sqlite/file_name.h"
#include "corelib/util/fork_gate.h"
#include "corelib/util/result.h"

namespace qv::sqlite {

// A borrowed byte range bound as a BLOB.
struct Blob {
    const void* data = nullptr;
    size_t size = 0;
    Blob() = default;
    Blob(const void* d, size_t n) : data(d), size(n) {}
    explicit Blob(const std::vector<uint8_t>& v) : data(v.data()), size(v.size()) {}
    explicit Blob(std::string_view bytes) : data(bytes.data()), size(bytes.size()) {}
};

// Storage class of a column value (SQLITE_INTEGER .. SQLITE_NULL).
enum class ColumnType {
    Integer = SQLITE_INTEGER,
    Real = SQLITE_FLOAT,
    Text = SQLITE_TEXT,
    Blob = SQLITE_BLOB,
    Null = SQLITE_NULL
};

class Connection;
struct StatementCache;  // defined in sqlite.cpp

// One prepared statement. Move-only. A statement from
// Connection::prepare_cached goes back to its connection's cache (reset,
// bindings cleared) when destroyed; others are finalized.
class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binds parameter `index` (1-based, ?1 = 1). Errors are SQLite's
    // ("column index out of range", "string or blob too big").
    Status bind(int index, int64_t value);
    Status bind(int index, double value);
    Status bind(int index, std::string_view text);
    Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    // Binds the text without copying it: its bytes must stay alive and
    // unchanged until the statement is bound again there, cleared or
    // destroyed. For a statement run for many texts one after another.
    Status bind_static(int index, std::string_view text);
    Status bind(int index, Blob blob);
    Status bind(int index, std::nullptr_t);
    // Any other integer type (int, unsigned, bool, ...) binds as int64.
    // Unsigned values above INT64_MAX are clamped to INT64_MAX.
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, int64_t>, int> = 0>
    Status bind(int index, T value) {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
            if (value > static_cast<T>(INT64_MAX)) return bind(index, static_cast<int64_t>(INT64_MAX));
        }
        return bind(index, static_cast<int64_t>(value));
    }
    Status bind(int index, float value) { return bind(index, static_cast<double>(value)); }
    // An empty optional binds NULL.
    template <class T>
    Status bind(int index, const std::optional<T>& value) {
        if (!value) return bind(index, nullptr);
        return bind(index, *value);
    }
    // Binds args to ?1, ?2, ... in order; stops at the first error.
    template <class... Args>
    Status bind_all(const Args&... args) {
        int i = 0;
        Status st;
        ((st.ok() ? (st = bind(++i, args), 0) : 0), ...);
        return st;
    }

    // Advances one row: true when a row is ready, false when done.
    Result<bool> step();
    // Steps until done (rows, if any, are skipped); returns the number of
    // rows changed by this statement (sqlite3_changes64). The statement is
    // reset afterwards, keeping its bindings, so it can run again.
    Result<int64_t> execute();
    // Resets the statement for another run, keeping bindings.
    void reset();
    void clear_bindings();

    // Column readers of the current row (0-based).
    int column_count() const;
    std::string column_name(int i) const;
    ColumnType column_type(int i) const;
    bool is_null(int i) const { return column_type(i) == ColumnType::Null; }

    // Loose readers with SQLite's own conversions (NULL reads as 0, "", {}).
    int64_t column_int64(int i) const;
    double column_double(int i) const;
    std::string column_text(int i) const;
    std::vector<uint8_t> column_blob(int i) const;

    // Strict readers: the stored type must match (a real reads as a real,
    // an integer as an integer or a real, text as text, a blob as a blob);
    // otherwise "Invalid column type {Type} at index: {i}, name: {name}".
    // The opt_ forms read NULL as nullopt.
    Result<int64_t> get_int64(int i) const;
    Result<double> get_double(int i) const;
    Result<std::string> get_text(int i) const;
    Result<std::vector<uint8_t>> get_blob(int i) const;
    Result<std::optional<int64_t>> get_opt_int64(int i) const;
    Result<std::optional<double>> get_opt_double(int i) const;
    Result<std::optional<std::string>> get_opt_text(int i) const;
    Result<std::optional<std::vector<uint8_t>>> get_opt_blob(int i) const;

    sqlite3_stmt* raw() const { return stmt_; }
    bool valid() const { return stmt_ != nullptr; }
    // True in a forked child for a statement of the parent.
    bool inherited() const { return stmt_ != nullptr && fork::inherited(generation_); }
    // The statement's SQL text as prepared.
    std::string sql() const;

private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, Connection* conn, bool cached, uint64_t generation)
        : stmt_(stmt), conn_(conn), cached_(cached), generation_(generation) {}
    Error fail(int rc) const;
    Error type_error(int i) const;
    void release();

    sqlite3_stmt* stmt_ = nullptr;
    Connection* conn_ = nullptr;
    bool cached_ = false;
    uint64_t generation_ = 0;  // the connection's
    std::string cache_key_;    // cached statements only
};

// One database connection. Move-only; closing finalizes cached statements.
class Connection {
public:
    // Opens the database file `file` with `flags` (SQLITE_OPEN_*;
    // SQLITE_OPEN_NOMUTEX is always added, SQLITE_OPEN_URI and
    // SQLITE_OPEN_MEMORY never) through the VFS named `vfs` (the default one
    // when null). Error: "{path}: {SQLite's text}", e.g. "m.db: unable to
    // open database file". Every connection has the SQL function
    // like_any_length (like_any_length.h). The name of a run file this
    // process claims (util/claimed_names.h) opens only while it names the
    // claimed file, and is never created: else that same error. A file with
    // other hard links, or beside companions SQLite may not trust, is
    // refused before anything is read (open_checks.h).
    static Result<Connection> open(const FileName& file, int flags, const char* vfs = nullptr);
    // Opens the database an SQLite URI names ("file:...", SQLITE_OPEN_URI
    // added), such as the in-memory store's shared memdb database; never a
    // path from a user. Error: SQLite's text for the failure.
    static Result<Connection> open_uri(const std::string& uri, int flags);

    Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    bool is_open() const { return db_ != nullptr; }
    // True in a forked child for a connection its parent opened.
    bool inherited() const { return db_ != nullptr && fork::inherited(generation_); }
    sqlite3* raw() const { return db_; }
    // Names this open connection for the life of the process (never reused,
    // unlike the handle's address); 0 when closed.
    uint64_t serial() const { return serial_; }
    void close();

    // Runs a batch of ';'-separated statements (no bindings).
    Status exec(std::string_view sql);
    // Prepares one statement (a fresh one, finalized on destruction).
    Result<Statement> prepare(std::string_view sql);
    // Prepares through this connection's cache: an idle cached statement of
    // the same text is reused; the statement returns to the cache when
    // destroyed. The same text may be checked out more than once at a time.
    Result<Statement> prepare_cached(std::string_view sql);
    // Number of statements idle in the cache (tests).
    size_t cached_statement_count() const;

    // Runs `sql` (no bindings) and reads the first column of its first row
    // as int64; error when it returns no row.
    Result<int64_t> query_int64(std::string_view sql);
    // The same through the statement cache, for fixed texts run often.
    Result<int64_t> query_int64_cached(std::string_view sql);

    // SQLite's busy timeout; a connection of the turn VFS (write_turn.h)
    // with a timeout above 0 also waits for its turn to write.
    Status busy_timeout(int ms);
    bool autocommit() const;
    int64_t last_insert_rowid() const;
    int64_t changes() const;
    // Extended result code of the last failure seen through this wrapper
    // (SQLITE_OK when none yet).
    int last_error_code() const { return last_error_code_; }

    // Builds an Error from a result code: SQLite's message for this
    // connection (or sqlite3_errstr when none), behind the file's path for a
    // failure of the file (see above), and records the code.
    Error error_from(int rc);

private:
    friend class Statement;
    // `shown`: the file's path for messages; empty for a URI.
    static Result<Connection> open_name(const std::string& name, int flags, const char* vfs, std::string shown);
    void return_to_cache(std::string key, sqlite3_stmt* stmt);

    sqlite3* db_ = nullptr;
    uint64_t serial_ = 0;
    uint64_t generation_ = 0;  // fork::generation() at the open
    std::unique_ptr<StatementCache> cache_;
    int last_error_code_ = SQLITE_OK;
    int savepoint_depth_ = 0;
    std::string shown_;  // the file's path as given; empty for a URI
    friend class Transaction;
};

// Transaction or savepoint guard: rolls back on destruction unless committed.
class Transaction {
public:
    enum class Kind { Deferred, Immediate };

    // "BEGIN DEFERRED" / "BEGIN IMMEDIATE". Fails when a transaction is
    // already open on the connection.
    static Result<Transaction> begin(Connection& conn, Kind kind = Kind::Deferred);
    // "SAVEPOINT qv_spN": nests inside an open transaction, or acts as a
    // deferred transaction of its own. Writers that must compose with their
    // caller's transaction use this.
    static Result<Transaction> savepoint(Connection& conn);
    // A deferred transaction around a run of reads, so that they share one
    // snapshot and one lock of the log: a statement run alone opens and ends
    // a read of its own, which costs more than a look-up by key. Nullopt
    // when `conn` is in a transaction already (the reads share that one) or
    // BEGIN fails (each read then runs alone, as without it).
    static std::optional<Transaction> begin_reads(Connection& conn);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();  // rollback if still open; errors dropped

    // "COMMIT" / "RELEASE qv_spN". After an error the guard is still open
    // and rolls back on destruction.
    Status commit();
    // "ROLLBACK" / "ROLLBACK TO qv_spN; RELEASE qv_spN".
    Status rollback();
    bool open() const { return conn_ != nullptr; }
    // Whether commit() ends the connection's transaction (a BEGIN, or a
    // savepoint begun outside any), so that it publishes a commit.
    bool outermost() const { return outermost_; }

private:
    Transaction(Connection* conn, int depth, bool outermost) : conn_(conn), depth_(depth), outermost_(outermost) {}
    Connection* conn_ = nullptr;
    int depth_ = 0;  // 0 = BEGIN transaction, N = savepoint qv_spN
    bool outermost_ = true;
};

// Marks a stretch of this thread that must run no SQL, such as the hold of a
// lock that SQL must never wait under. With assertions on, preparing or
// running a statement inside one aborts. Neither copied nor moved: it ends on
// the thread that began it.
class NoSqlScope {
public:
    NoSqlScope() { ++depth(); }
    ~NoSqlScope() { --depth(); }
    NoSqlScope(const NoSqlScope&) = delete;
    NoSqlScope& operator=(const NoSqlScope&) = delete;

    // True while a scope is open on the calling thread.
    static bool active() { return depth() > 0; }

private:
    static int& depth() {
        static thread_local int open = 0;
        return open;
    }
};

// True for the codes of a file SQLite finds damaged or no database.
inline bool is_damaged_file(int code) {
    const int primary = code & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// True for the extended codes of a uniqueness conflict.
inline bool is_unique_violation(int code) {
    return code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

}  // namespace qv::sqlite
