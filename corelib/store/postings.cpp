#include "corelib/store/postings.h"

namespace qv::store {
namespace {

// The primary key makes each (token, id) unique, so merged streams count
// distinct shared tokens.
constexpr std::string_view kSelectPostingsOfToken =
    "SELECT chunk_id FROM bm25_index WHERE token = ?1 ORDER BY chunk_id";

}  // namespace

Result<PostingCursor> PostingCursor::open(sqlite::Connection& conn, std::string_view token) {
    QV_TRY(stmt, conn.prepare_cached(kSelectPostingsOfToken));
    QV_CHECK(stmt.bind(1, token));
    PostingCursor cursor(std::move(stmt));
    QV_CHECK(cursor.advance());
    return cursor;
}

Status PostingCursor::advance() {
    QV_TRY(row, stmt_.step());
    live_ = row;
    if (live_) current_ = stmt_.column_text(0);
    return Status::Ok();
}

}  // namespace qv::store
