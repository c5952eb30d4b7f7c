// Small helpers shared by the table readers and writers of this module:
// collecting mapped rows, and opening a write transaction that composes with
// the caller's.
#pragma once

#include <utility>
#include <vector>

#include "corelib/sqlite/sqlite.h"
#include "corelib/util/result.h"

namespace qv::store::rows {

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

// A write transaction on `conn`: "BEGIN IMMEDIATE" on a connection in
// autocommit mode (the write lock is taken up front, so a read-then-write
// call never fails to upgrade), else a savepoint inside the caller's.
inline Result<sqlite::Transaction> begin_write(sqlite::Connection& conn) {
    if (conn.autocommit()) return sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Immediate);
    return sqlite::Transaction::savepoint(conn);
}

}  // namespace qv::store::rows
