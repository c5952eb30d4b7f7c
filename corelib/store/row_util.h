// Small helpers shared by the table readers and writers of this module:
// reading columns into typed fields, collecting mapped rows, and opening a
// write transaction that composes with the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "corelib/sqlite/sqlite.h"
#include "corelib/util/result.h"

namespace qv::store::rows {

namespace detail {
template <class T>
inline constexpr bool kUnsupportedField = false;

template <class T>
Status assign(Result<T>&& read, T& out) {
    if (!read.ok()) return std::move(read).take_error();
    out = std::move(read).value();
    return Status::Ok();
}
}  // namespace detail

// Reads column `i` of the current row into `out` with the strict reader its
// type names: int64_t, double, std::string and std::vector<uint8_t> (bytes),
// each also as std::optional (NULL reads as nullopt), and std::optional<bool>
// (an integer flag: NULL, 0 or other). Error: the column's type error; `out`
// is then unchanged.
template <class T>
Status read_column(const sqlite::Statement& row, int i, T& out) {
    if constexpr (std::is_same_v<T, int64_t>) {
        return detail::assign(row.get_int64(i), out);
    } else if constexpr (std::is_same_v<T, double>) {
        return detail::assign(row.get_double(i), out);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return detail::assign(row.get_text(i), out);
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
        return detail::assign(row.get_blob(i), out);
    } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
        return detail::assign(row.get_opt_int64(i), out);
    } else if constexpr (std::is_same_v<T, std::optional<double>>) {
        return detail::assign(row.get_opt_double(i), out);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        return detail::assign(row.get_opt_text(i), out);
    } else if constexpr (std::is_same_v<T, std::optional<std::vector<uint8_t>>>) {
        return detail::assign(row.get_opt_blob(i), out);
    } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
        auto flag = row.get_opt_int64(i);
        if (!flag.ok()) return std::move(flag).take_error();
        out = *flag ? std::optional<bool>(**flag != 0) : std::nullopt;
        return Status::Ok();
    } else {
        static_assert(detail::kUnsupportedField<T>, "no column reader for this field type");
    }
}

// Reads columns first, first + 1, ... into `fields`, in order, stopping at
// the first column that does not fit (whose error is returned).
template <class... T>
Status read_columns_from(const sqlite::Statement& row, int first, T&... fields) {
    Status st;
    int i = first;
    ((st.ok() ? (st = read_column(row, i++, fields), 0) : 0), ...);
    return st;
}

// The same from column 0: the fields name the select list in order.
template <class... T>
Status read_columns(const sqlite::Statement& row, T&... fields) {
    return read_columns_from(row, 0, fields...);
}

// "Query failed: {}" around a step or column error.
inline Error query_failed(const Error& e) { return e.context("Query failed"); }

// Steps a bound statement to its end, mapping each row with `map`
// (Result<T>(const sqlite::Statement&)). The first step or mapping error
// discards the list and is returned as "Query failed: {}".
template <class T, class Map>
Result<std::vector<T>> collect(sqlite::Statement& stmt, Map map) {
    std::vector<T> out;
    for (;;) {
        auto more = stmt.step();
        if (!more.ok()) return query_failed(more.error());
        if (!*more) break;
        auto row = map(stmt);
        if (!row.ok()) return query_failed(row.error());
        out.push_back(std::move(row).value());
    }
    return out;
}

// Steps a bound statement to its end, mapping each row with T::from_row;
// the first step or mapping error is returned as it is.
template <class T>
Result<std::vector<T>> read_all(sqlite::Statement& stmt) {
    std::vector<T> out;
    for (;;) {
        QV_TRY(more, stmt.step());
        if (!more) break;
        QV_TRY(item, T::from_row(stmt));
        out.push_back(std::move(item));
    }
    return out;
}

// Steps a bound statement to its end, filling one T per row with `fill`
// (Status(const sqlite::Statement&, T&), typically read_columns); the first
// step or column error is returned as it is.
template <class T, class Fill>
Result<std::vector<T>> read_rows(sqlite::Statement& stmt, Fill fill) {
    std::vector<T> out;
    for (;;) {
        QV_TRY(more, stmt.step());
        if (!more) break;
        T row{};
        QV_CHECK(fill(stmt, row));
        out.push_back(std::move(row));
    }
    return out;
}

// Runs a cached statement with `args` bound to ?1, ?2, ... and reads the
// first column of its first row into a T (strictly, as read_column);
// nullopt when it returns no row. Error: the database's or the column's.
template <class T, class... Args>
Result<std::optional<T>> first_value(sqlite::Connection& conn, std::string_view sql, const Args&... args) {
    QV_TRY(stmt, conn.prepare_cached(sql));
    QV_CHECK(stmt.bind_all(args...));
    QV_TRY(found, stmt.step());
    if (!found) return std::optional<T>();
    T value{};
    QV_CHECK(read_column(stmt, 0, value));
    return std::optional<T>(std::move(value));
}

// Runs a cached statement with `args` bound to ?1, ?2, ... to its end.
// Error: the database's.
template <class... Args>
Status execute_bound(sqlite::Connection& conn, std::string_view sql, const Args&... args) {
    QV_TRY(stmt, conn.prepare_cached(sql));
    QV_CHECK(stmt.bind_all(args...));
    QV_TRY(changed, stmt.execute());
    (void)changed;
    return Status::Ok();
}

// A write transaction on `conn`: "BEGIN IMMEDIATE" on a connection in
// autocommit mode (the write lock is taken up front, so a read-then-write
// call never fails to upgrade), else a savepoint inside the caller's.
inline Result<sqlite::Transaction> begin_write(sqlite::Connection& conn) {
    if (conn.autocommit()) return sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Immediate);
    return sqlite::Transaction::savepoint(conn);
}

// A chunk id as SQL compares ids: its storage class (a text never equals a
// blob) and its bytes, appended to `out`. False for NULL, which equals
// nothing (nothing is appended).
inline bool append_typed_key(const sqlite::Statement& stmt, int col, std::string& out) {
    sqlite3_stmt* raw = stmt.raw();
    const int type = sqlite3_column_type(raw, col);
    const void* bytes = nullptr;
    if (type == SQLITE_TEXT) {
        out.push_back('t');
        bytes = sqlite3_column_text(raw, col);
    } else if (type == SQLITE_BLOB) {
        out.push_back('b');
        bytes = sqlite3_column_blob(raw, col);
    } else {
        return false;
    }
    const int size = sqlite3_column_bytes(raw, col);
    if (size > 0) out.append(static_cast<const char*>(bytes), static_cast<size_t>(size));
    return true;
}

// The text column of the current row, valid until the next step; nullopt
// for a value of another type.
inline std::optional<std::string_view> text_view(const sqlite::Statement& stmt, int col) {
    if (stmt.column_type(col) != sqlite::ColumnType::Text) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt.raw(), col));
    const auto n = static_cast<size_t>(sqlite3_column_bytes(stmt.raw(), col));
    return p ? std::string_view(p, n) : std::string_view();
}

}  // namespace qv::store::rows
