// Reading the texts of a set of chunks named by typed ids
// (rows::append_typed_key), as the keyword scorings of every live edge do:
// looked up by id when they are few among the table's rows, else read in
// one pass over the table.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "corelib/sqlite/sqlite.h"
#include "corelib/store/row_util.h"
#include "corelib/util/id_index.h"
#include "corelib/util/result.h"

namespace qv::store {

// Every chunk row: id, text.
inline constexpr std::string_view kEveryChunkText = "SELECT id, text FROM chunks";
inline constexpr std::string_view kChunkTextById = "SELECT text FROM chunks WHERE id = ?1";
inline constexpr std::string_view kChunkRowBound = "SELECT COALESCE(MAX(rowid), 0) FROM chunks";
// Every chunk row's id and row id; one row's.
inline constexpr std::string_view kEveryChunkRowid = "SELECT id, rowid FROM chunks";
inline constexpr std::string_view kChunkRowidById = "SELECT rowid FROM chunks WHERE id = ?1";

// True when `wanted` chunks cost less looked up by id (two index descents
// each) than one pass over the table: fewer than one in 16 of its rows.
// Error: the database's, as "Query failed: {}".
inline Result<bool> chunk_texts_by_id(sqlite::Connection& conn, size_t wanted) {
    constexpr uint64_t kLookupRowsPerChunk = 16;
    auto bound = conn.query_int64_cached(kChunkRowBound);
    if (!bound.ok()) return rows::query_failed(bound.error());
    return static_cast<uint64_t>(wanted) * kLookupRowsPerChunk < static_cast<uint64_t>(std::max<int64_t>(*bound, 0));
}

// Hands `visit(slot, text)` the text of the chunk of each slot of `slots`
// that has a row (nullopt: a value of another type), slot by slot, looked up
// by id. Error: the database's, as "Query failed: {}".
template <class Visit>
Status visit_texts_by_id(sqlite::Connection& conn, const IdIndex& slots, Visit visit) {
    auto stmt = conn.prepare_cached(kChunkTextById);
    if (!stmt.ok()) return rows::query_failed(stmt.error());
    for (uint32_t slot = 0; slot < slots.size(); ++slot) {
        const std::string_view key = slots.id(slot);
        QV_CHECK(key[0] == 't' ? stmt->bind(1, key.substr(1)) : stmt->bind(1, sqlite::Blob(key.substr(1))));
        auto found = stmt->step();
        if (!found.ok()) return rows::query_failed(found.error());
        if (*found) visit(slot, rows::text_view(*stmt, 0));
        stmt->reset();
    }
    return Status::Ok();
}

}  // namespace qv::store
