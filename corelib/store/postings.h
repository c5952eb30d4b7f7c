// Reading the keyword postings (bm25_index) one token at a time, as a stream
// of ids in ascending order, so that several tokens' postings can be merged
// without a sort.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "corelib/sqlite/sqlite.h"
#include "corelib/util/result.h"

namespace qv::store {

// The ids posted under one token (chunk ids and "fact:<id>"), ascending.
// Holds a cached statement of its connection until destroyed. Move-only.
class PostingCursor {
public:
    // Opens the stream and reads its first id. Error: the database's.
    static Result<PostingCursor> open(sqlite::Connection& conn, std::string_view token);

    // True while current() names an id.
    bool live() const { return live_; }
    const std::string& current() const { return current_; }
    // Reads the next id (live() turns false past the last). Error: the step's.
    Status advance();
    // Streams the ids of `token` instead, through the same statement: a long
    // query reads one token after another, and a statement checked out of
    // the connection's cache and back for each cost more than the look-up
    // of a token without postings. `token`'s bytes are not copied: they
    // must stay alive while this stream is read. Error: the database's.
    Status reopen(std::string_view token);

private:
    explicit PostingCursor(sqlite::Statement stmt) : stmt_(std::move(stmt)) {}

    sqlite::Statement stmt_;
    std::string current_;
    bool live_ = false;
};

// Calls `visit(token, id)` for every posting, token by token and each
// token's ids ascending (byte order), in one pass over the postings key.
// False, and stops, at the first token or id that is not TEXT: looked up by
// a bound text and streamed by PostingCursor, such a posting does not follow
// that order. Error: the database's.
Result<bool> visit_postings(sqlite::Connection& conn,
                            const std::function<void(std::string_view token, std::string_view id)>& visit);

}  // namespace qv::store
