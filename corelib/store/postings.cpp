#include "corelib/store/postings.h"

namespace qv::store {
namespace {

// The primary key makes each (token, id) unique, so merged streams count
// distinct shared tokens.
constexpr std::string_view kSelectPostingsOfToken =
    "SELECT chunk_id FROM bm25_index WHERE token = ?1 ORDER BY chunk_id";
constexpr std::string_view kSelectAllPostings = "SELECT token, chunk_id FROM bm25_index ORDER BY token, chunk_id";

}  // namespace

Result<PostingCursor> PostingCursor::open(sqlite::Connection& conn, std::string_view token) {
    QV_TRY(stmt, conn.prepare_cached(kSelectPostingsOfToken));
    QV_CHECK(stmt.bind(1, token));
    PostingCursor cursor(std::move(stmt));
    QV_CHECK(cursor.advance());
    return cursor;
}

Status PostingCursor::reopen(std::string_view token) {
    stmt_.reset();
    QV_CHECK(stmt_.bind_static(1, token));
    return advance();
}

Status PostingCursor::advance() {
    QV_TRY(row, stmt_.step());
    live_ = row;
    if (live_) {
        // Into the id's own buffer: a long query steps through most of the
        // postings, and a string made per posting was a quarter of its cost.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.raw(), 0));
        const auto bytes = static_cast<size_t>(sqlite3_column_bytes(stmt_.raw(), 0));
        if (text) current_.assign(text, bytes);
        else current_.clear();
    }
    return Status::Ok();
}

Result<bool> visit_postings(sqlite::Connection& conn,
                            const std::function<void(std::string_view token, std::string_view id)>& visit) {
    QV_TRY(stmt, conn.prepare(kSelectAllPostings));
    auto view = [&](int i) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.raw(), i));
        return std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(stmt.raw(), i)));
    };
    while (true) {
        QV_TRY(more, stmt.step());
        if (!more) return true;
        if (stmt.column_type(0) != sqlite::ColumnType::Text || stmt.column_type(1) != sqlite::ColumnType::Text)
            return false;
        visit(view(0), view(1));
    }
}

}  // namespace qv::store
