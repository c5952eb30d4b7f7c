// The rows of a table that two committed states of a database may differ
// by, told from the pages the commits between them wrote (log_pages.h),
// whoever made those commits: another program, a version without the
// commit feed, this system. Copies kept in memory that cannot be told what
// a commit changed (it described nothing) read again only these rows.
//
// A page no commit wrote holds the same bytes in both states. A table's rows
// live on the leaves of its b-tree, each leaf holding every row whose rowid
// falls in the range its parents give it. So a row that differs (inserted,
// changed, deleted) lies in the range of a leaf that was written, or of a
// leaf whose range a written page above it may have moved (a leaf emptied
// and freed, or ranges moved between leaves, change only the parents).
// Those ranges are the spans; every row outside them is the same in both
// states. Reads the headers of the log's new frames, the tables' interior
// pages, the pages written and the leaves whose range may have moved, never
// a row through SQL and never the whole table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "corelib/sqlite/commit_feed.h"
#include "corelib/sqlite/sqlite.h"

namespace qv::sqlite {

// The rows of a table in [lo, hi] (rowids, inclusive): those `to` holds are
// exactly `rows`, ascending. Unless `written`, each of them is as `from`
// had it (a row `from` held in the range and `rows` lacks was deleted);
// when `written` any of them may have been inserted or changed since.
struct RowSpan {
    int64_t lo = INT64_MIN;
    int64_t hi = INT64_MAX;
    std::vector<int64_t> rows;
    bool written = false;
};

struct TableLeaf;  // table_leaves.h

// For each table of `tables` (rowid tables of the schema `from` and `to`
// share: the caller checks the schema cookie), the spans of its rows that
// may differ between `from` and `to`, where `to` is the state the read
// transaction open on `conn` reads and `from` one before it in the same log
// (or in the log before it, while that log's frames past `from` are in
// place: StatePages::written_since). nullopt when the pages cannot tell: the
// log cannot, a page written is none the reader can place (an overflow page
// no written cell leads to, which may hold the end of a row of these
// tables; a pointer-map page), or a table is not found. Error: the reads'
// (SQLite's text). With `leaves`, each table's leaves that were read (the
// leaves written, and those whose range may have moved) with their hashes
// (table_leaves.h), ascending: every other leaf holds the range and bytes it
// held in `from`.
Result<std::optional<std::vector<std::vector<RowSpan>>>> rows_written_since(
    Connection& conn, const StateId& from, const StateId& to, std::span<const std::string_view> tables,
    std::vector<std::vector<TableLeaf>>* leaves = nullptr);

}  // namespace qv::sqlite
