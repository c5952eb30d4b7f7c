// A copy in memory of every live edge's ends, confidence and tag, for the
// recall's look-up of the edges touching its activated chunks (which would
// otherwise seek both end indexes and the edge row of every chunk).
//
// The copy answers only while nothing but recall bookkeeping (access counts
// and audit rows, RecallBookkeepingScope) has been committed since it was
// asked for: it is asked through a connection, which must be the one of the
// look-up that asked for it, with the same data_version (no other
// connection or process committed) and the same pool write epoch (that
// connection committed nothing else) as that look-up saw. Otherwise the
// caller runs the SQL look-up. The copy also holds the text of every chunk
// a live edge ends at, so the rows a recall shows are read without their
// two chunk look-ups each, and the keyword postings, so the keyword seeds
// are merged without a statement step per posting. The copy is asked for
// only after kQuietLookupsBeforeCopy look-ups in a row found the store
// unchanged, so a store written between most searches never pays for it,
// and it is never read on a look-up's thread: the read runs beside the
// look-ups (store::refresh_beside, in a snapshot taken after the asking
// look-up), which keep answering in SQL until it is in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corelib/retrieval/seeds.h"
#include "corelib/sqlite/sqlite.h"
#include "corelib/store/db_mark.h"
#include "corelib/store/edges.h"
#include "corelib/store/store.h"
#include "corelib/util/mutex.h"

namespace qv::memory {

// Look-ups in a row that must find the store unchanged before the copy is read.
inline constexpr uint32_t kQuietLookupsBeforeCopy = 32;

// What the copy answers for a look-up.
struct CachedEnds {
    std::vector<store::EdgeEnds> ends;
    // Per entry of `ends`: both its chunk rows exist, so store::edges_by_ids
    // (which joins them) finds its whole row.
    std::vector<bool> joinable;
};

class LiveEdgeCache {
public:
    LiveEdgeCache();

    // The live edges (of `task_tag` exactly, when given) whose decision or
    // outcome chunk is one of `chunk_ids`, each once, as
    // store::live_edge_ends_touching over `conn` lists them (in another
    // order); nullopt when the copy cannot answer for `conn` now (a file
    // store only; `conn` outside any transaction). May start a read of the
    // copy beside the caller (store::refresh_beside). Takes only its own
    // lock, never while running SQL.
    std::optional<CachedEnds> ends_touching(const store::CausalStore& store, sqlite::Connection& conn,
                                            std::span<const std::string_view> chunk_ids,
                                            const std::optional<std::string>& task_tag);

    // The whole rows of `ids`, in that order, as store::edges_by_ids over
    // `conn` reads them, but read from the edge rows alone with both texts
    // from the copy; nullopt (the caller then runs edges_by_ids) unless every
    // row was found, the copy holds both its texts, and the copy still
    // answers for `conn` once the rows are read (so they are of the state it
    // copied). Same conditions and lock as ends_touching.
    std::optional<std::vector<store::CausalEdge>> rows_with_texts(const store::CausalStore& store,
                                                                  sqlite::Connection& conn,
                                                                  std::span<const int64_t> ids);

    // The postings of `tokens` as store::PostingCursor streams them over
    // `conn`, nullopt when the copy cannot answer for `conn` now (or holds
    // no postings: one was not TEXT). Never reads the copy. Same conditions
    // and lock as ends_touching.
    std::optional<retrieval::PostingLists> postings(const store::CausalStore& store, sqlite::Connection& conn,
                                                    const std::vector<std::string_view>& tokens);

    // Whether a copy is held (tests).
    bool holds_copy();

private:
    // What must be unchanged for a copy to answer.
    using Mark = store::DbMark;
    struct Copy;   // the rows and their index (live_edge_cache.cpp)
    struct State;  // the held copy and the count of quiet look-ups; shared with a read beside
    static std::optional<Mark> read_mark(const store::CausalStore& store, sqlite::Connection& conn);
    // Reads the copy on `conn` (outside any transaction) for `mark`, that of
    // the look-up that asked for it, read before the read began.
    static std::shared_ptr<const Copy> read_copy(sqlite::Connection& conn, const Mark& mark);
    // Starts a read of the copy beside the caller for the look-up of mark
    // `launched`; the caller set state.reading.
    void read_beside(const store::CausalStore& store, const Mark& launched);
    // Fills the copy's postings, or leaves it without any. Error: the database's.
    static Status read_postings(sqlite::Connection& conn, Copy& copy);
    // The copy held now, whatever its mark; null for a store in memory or
    // `conn` inside a transaction.
    std::shared_ptr<const Copy> held(const store::CausalStore& store, const sqlite::Connection& conn);
    static CachedEnds answer(const Copy& copy, std::span<const std::string_view> chunk_ids,
                             const std::optional<std::string>& task_tag);

    const std::shared_ptr<State> state_;
};

}  // namespace qv::memory
