// The keyword edge index itself (edge_keyword_index.h holds the cache that
// keeps and follows it): one immutable read of every live edge's ends, tag
// and chunk token counts, what a search scores over, and the work that
// carries it through commits. Its parts live in files of one job each:
// keyword_index_read.cpp (the whole-store read, in parts),
// keyword_index_score.cpp (a search), keyword_index_edit.cpp (laying a
// commit over it in an overlay, and folding an overlay into a new index),
// keyword_catch_up.cpp (what the commit feed describes, and what a snapshot
// adds and retires, read from the store where a description cannot be
// laid), keyword_rows_changed.cpp (what commits nobody described changed,
// read from the rows the pages they wrote name, or the table leaves that
// differ from those the rows were read from). Internal to the keyword
// index's files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/bm25/bm25.h"
#include "corelib/sqlite/commit_feed.h"
#include "corelib/sqlite/rows_written.h"
#include "corelib/sqlite/sqlite.h"
#include "corelib/sqlite/table_leaves.h"
#include "corelib/store/graph_change.h"
#include "corelib/store/keyword_overlay.h"
#include "corelib/tokens/tokenizer.h"
#include "corelib/util/id_index.h"
#include "corelib/util/result.h"

namespace qv::store {
namespace keyword_index {

inline constexpr uint32_t kNone = IdIndex::kNone;
// Threads that tokenize the texts of a read while the caller reads the rows.
inline constexpr size_t kReadingWorkers = 3;
// An overlay is folded into a new index once it holds more entries than
// kFoldAtLeast and than one per kFoldShare edges of its index. A fold costs
// about as much as the whole index, so it is kept to once per such share of
// the index followed (a write's part of it stays the same however long the
// process runs), while a search walks the overlay's edges and retirements
// (a small part of what it walks of the index).
inline constexpr size_t kFoldAtLeast = 512;
inline constexpr size_t kFoldShare = 8;
// Entries of each kind a new overlay log has room for; a full one is copied
// into one twice its size.
inline constexpr size_t kFirstLogCapacity = 1024;
// New edges a search lays over its index from commits it was not told of,
// at most: past them, reading the index again beside the searches costs less.
inline constexpr size_t kCatchUpEdges = 4096;
// Frames of the log written since the leaves a version's rows were read
// from were laid, at most, before the leaves of the pages they wrote are
// laid over them (EdgeKeywordIndex::lay_written): a later catch-up from the
// leaves then reads again the rows of at most about that many leaves that
// changed nothing it holds (this process's access counts, say).
inline constexpr uint32_t kLayFrames = 64;
// Table leaves a part of a read of the whole index reads in one read
// transaction, at most (about a megabyte of pages): a part takes a few
// milliseconds, so no checkpoint of another program waits long for it.
inline constexpr size_t kPartLeaves = 256;

// Opens the read transaction of the next part of a read in parts, ending
// the one before, and returns the state its snapshot reads (nullopt: not
// known). Error: no transaction could be opened.
using PartBegin = std::function<Result<std::optional<sqlite::StateId>>()>;

// The tables the index is read from.
inline constexpr std::string_view kChunkTable = "chunks";
inline constexpr std::string_view kEdgeTable = "causal_edges";

inline constexpr std::string_view kLiveEdgeRows =
    "SELECT id, from_id, to_id, task_tag FROM causal_edges WHERE valid_to IS NULL ORDER BY id";
inline constexpr std::string_view kLiveEdgeIds = "SELECT id FROM causal_edges WHERE valid_to IS NULL ORDER BY id";
inline constexpr std::string_view kPageSize = "PRAGMA page_size";
inline constexpr std::string_view kLiveEdgeRowsAbove =
    "SELECT id, from_id, to_id, task_tag FROM causal_edges WHERE valid_to IS NULL AND id > ?1 ORDER BY id";

// The token numbers of one text, as tokenize(text, true) gives its tokens.
class TextTokens final : public patterns::tokenizer::TokenVisitor {
public:
    explicit TextTokens(IdIndex& tokens) : tokens_(tokens) {}

    // The text's token numbers, sorted; false once no number is left.
    bool read(std::string_view text) {
        ids_.clear();
        visit_tokens(text, true, *this);
        std::sort(ids_.begin(), ids_.end());
        return !full_;
    }
    const std::vector<uint32_t>& ids() const { return ids_; }

    void token(std::string_view raw, bool lower) override {
        const uint32_t id = tokens_.intern(patterns::tokenizer::token_text(raw, lower, folded_));
        full_ = full_ || id == kNone;
        ids_.push_back(id);
    }

private:
    IdIndex& tokens_;
    std::vector<uint32_t> ids_;
    std::string folded_;
    bool full_ = false;
};

// Steps `stmt`, its failure read as a query's.
Result<bool> step(sqlite::Statement& stmt);

// A chunk id as the index keys it (rows::append_typed_key of a text id).
inline std::string typed_key(std::string_view id) { return std::string("t").append(id); }

// The commits from `from` to `to` as the index takes them, from the commit
// feed beside the database (sqlite/commit_feed.h): null when the feed
// cannot tell (no chain, a commit nobody described); an edit without edges
// when none changed an edge or a chunk. Reads no row of the store.
std::shared_ptr<const KeywordEdit> edit_from_feed(sqlite::Connection& conn, const std::optional<sqlite::StateId>& from,
                                                  const std::optional<sqlite::StateId>& to);

}  // namespace keyword_index

// The leaves of the chunk and edge tables (sqlite/table_leaves.h) the rows a
// version of the index holds were read from: for each, the rows of its
// range as its page held them are, for all the index takes of them, those
// the version holds. Where the log cannot tell what commits changed, the
// leaves that differ from these hold every row that may have changed.
struct KeywordLeaves {
    sqlite::TableLeaves chunks;
    sqlite::TableLeaves edges;
    // The state whose leaves they are, but for those of pages written since
    // (which still hold, in other bytes, the rows held); none: not known.
    std::optional<sqlite::StateId> laid_at;
};

class EdgeKeywordIndex {
public:
    // Reads the index on `conn`: with `begin`, in parts of at most
    // kPartLeaves leaves of the edge or chunk table, each in the read
    // transaction `begin` opens for it, so the rows of different parts may
    // be of different states (rows_changed_since_leaves then brings them to
    // one); without, in the transaction open on `conn`. Where the leaves of
    // a part cannot be read, the whole index is read in one transaction
    // `begin` opens. `*leaves` (when asked): the leaves each part's rows
    // were read from, null when not known; `*parts`: the parts read. Null
    // when a live edge's chunk text is not text, a table of numbers is full,
    // or another content came between two parts (the search then scores in
    // SQL, which reports the first).
    static std::shared_ptr<const EdgeKeywordIndex> read(sqlite::Connection& conn,
                                                        const keyword_index::PartBegin& begin = nullptr,
                                                        std::shared_ptr<const KeywordLeaves>* leaves = nullptr,
                                                        size_t* parts = nullptr);

    // `overlay` (may be null) read over the index.
    std::vector<bm25::ScoredDoc> score(const KeywordOverlay* overlay, const std::optional<std::string>& task_tag,
                                       const std::vector<std::string>& tokens,
                                       const std::vector<std::string>* candidates, size_t limit) const;
    // `overlay` with `edit` applied; null when it cannot be laid exactly.
    // Appends to `overlay`'s log when it ends there: the caller holds the
    // cache's lock.
    std::shared_ptr<const KeywordOverlay> apply(const KeywordOverlay* overlay, const KeywordEdit& edit) const;
    // The index a read of the state of the index with `overlay` gives
    // (the same documents, lengths and counts), made from the two without
    // reading the file; null when a table of numbers is full. Reads only
    // `overlay`'s own entries, so it runs beside the writer.
    std::shared_ptr<const EdgeKeywordIndex> fold(const KeywordOverlay& overlay) const;
    // Whether `overlay` has grown to where folding it pays.
    bool fold_due(const KeywordOverlay* overlay) const;
    // Its documents and chunks.
    size_t size() const { return edges_.size() + chunks_.size(); }
    // A commit's change as the index takes it (the chunks and edges it names).
    static std::shared_ptr<const KeywordEdit> edit_of(const GraphChange& change);

    // What the snapshot open on `conn` adds to and retires from the state
    // of the index with `overlay` (may be null), when every commit between
    // them was described (none changed a row in place): the live edges past
    // every id it holds, with the texts of the chunks they name that it does
    // not hold, and the documents no longer live. Null when that is not the
    // whole difference it can tell (another content, a live edge brought
    // back among the ids it holds, an edge it left out, more edges added
    // than a search should read). Error: the database's.
    // Adds the rows it read to `*rows_read`.
    Result<std::shared_ptr<const KeywordEdit>> changes_on(sqlite::Connection& conn, const KeywordOverlay* overlay,
                                                          size_t* rows_read) const;
    // What the commits from the state `from` the index with `overlay` holds
    // to the snapshot open on `conn` (the state `to`) changed, whoever made
    // them and whatever they changed in place: the rows of the chunk and
    // edge tables in the ranges of the leaves those commits wrote
    // (sqlite/rows_written.h), read again one by one and compared with what
    // is held, as an edit in place. Where the log cannot tell and `leaves`
    // (those of the version, may be null) are given, the rows of the leaves
    // that differ from them are read instead, and `*from_leaves` is set.
    // `*leaves_now` is then the leaves of the version the edit makes (null
    // when none are known). Null when neither can tell, the content is
    // another, or a live edge's chunk text is not text (the search in SQL
    // reports it). Error: the database's. Adds the rows it read to
    // `*rows_read`.
    Result<std::shared_ptr<const KeywordEdit>> rows_changed_on(sqlite::Connection& conn, const KeywordOverlay* overlay,
                                                               const sqlite::StateId& from, const sqlite::StateId& to,
                                                               const KeywordLeaves* leaves,
                                                               std::shared_ptr<const KeywordLeaves>* leaves_now,
                                                               bool* from_leaves, size_t* rows_read) const;
    // The leaves of a version of the state `to` (the snapshot open on
    // `conn`), from `leaves` (may be null) of that version: once many frames
    // were written since they were laid or the log began again, with the
    // leaves of the pages written since put in their place where the log
    // tells those pages, so that reading what a commit changed from them
    // reads none of the rows of those pages; else as they are.
    static std::shared_ptr<const KeywordLeaves> lay_written(sqlite::Connection& conn,
                                                            std::shared_ptr<const KeywordLeaves> leaves,
                                                            const sqlite::StateId& to);
    // The leaves of the chunk and edge tables in the state `at` the read
    // transaction open on `conn` reads, with, for each table, those that
    // differ from `kept` (when given) as written spans of their rows.
    // nullopt when the pages cannot be read as those tables' b-trees (or the
    // log cannot tell `at`'s pages). Error: the reads'.
    static Result<
        std::optional<std::pair<std::shared_ptr<const KeywordLeaves>, std::vector<std::vector<sqlite::RowSpan>>>>>
    read_leaves(sqlite::Connection& conn, const sqlite::StateId& at, const KeywordLeaves* kept);
    // What changed since the rows the index with `overlay` holds were read
    // from `leaves`, in the state `at` the read transaction open on `conn`
    // reads: the rows of the leaves that differ, read again and compared
    // with what is held, as an edit in place; `*leaves_now`: the leaves of
    // the version it makes. Null when the pages cannot be read as the
    // tables' b-trees, the content is another, or as rows_changed_on.
    // Error: the database's. Adds the rows it read to `*rows_read`.
    Result<std::shared_ptr<const KeywordEdit>> rows_changed_since_leaves(
        sqlite::Connection& conn, const KeywordOverlay* overlay, const sqlite::StateId& at, const KeywordLeaves& leaves,
        std::shared_ptr<const KeywordLeaves>* leaves_now, size_t* rows_read) const;

private:
    struct Edge {
        int64_t id;
        uint32_t from;
        uint32_t to;
        uint32_t tag;  // kNone: no text tag
    };
    struct Totals {
        uint64_t edges = 0;
        uint64_t length = 0;
    };
    struct Hit {
        uint32_t chunk;
        uint32_t tf;
    };

    // What one reading thread gathers: token numbers of its own, and for
    // each text it read the (token, count) pairs of its chunk.
    struct Shard {
        Shard() : reader(tokens) {}
        Shard(const Shard&) = delete;  // the reader keeps a reference to the tokens
        Shard& operator=(const Shard&) = delete;
        IdIndex tokens;
        keyword_index::TextTokens reader;
        std::vector<std::pair<uint32_t, Hit>> by_token;
        bool full = false;
    };

    // The rows of the chunk and edge tables in `chunk_spans` and
    // `edge_spans` (any other row is, for all the index takes of it, as
    // held) read again and compared with what the index with `overlay`
    // holds: what changed, as an edit in place. Null when more rows than a
    // search should read would be, or a live edge's chunk text is not text.
    Result<std::shared_ptr<const KeywordEdit>> lay_rows(sqlite::Connection& conn, const KeywordOverlay* overlay,
                                                        const std::vector<sqlite::RowSpan>& chunk_spans,
                                                        const std::vector<sqlite::RowSpan>& edge_spans,
                                                        size_t* rows_read) const;
    // read() in parts of at most `most` leaves (0: one transaction);
    // `unparted` is set where parts cannot be read (their leaves cannot).
    static std::shared_ptr<const EdgeKeywordIndex> read_in(sqlite::Connection& conn,
                                                           const keyword_index::PartBegin& begin, size_t most,
                                                           std::shared_ptr<const KeywordLeaves>* leaves, size_t* parts,
                                                           bool& unparted);
    // Appends the live edges with ids in [lo, hi], their ends to `ends`.
    Status read_edges(int64_t lo, int64_t hi, sqlite::Connection& conn, IdList& ends);
    // by_rowid_ and unknown_rowid_ from chunk_rowid_.
    void order_rowids();
    // The chunk holding `key`'s text in the version with `ov`: the log's
    // latest for it (past the index's numbers), else the index's; kNone
    // when neither holds it or its row is gone.
    uint32_t held_chunk(std::string_view key, const KeywordOverlay& ov) const;
    void add_text(uint32_t chunk, std::optional<std::string_view> text, std::vector<uint8_t>& state, Shard& shard);
    // The tokens and hits from what the reading threads gathered; false when
    // a table of numbers is full.
    bool number_tokens(std::deque<Shard>& shards);
    // The tag totals and each chunk's edges, from edges_ and length_.
    void link_edges();
    // The highest edge id the index with `overlay` holds or read.
    int64_t top(const KeywordOverlay& overlay) const;
    // The documents `overlay` retired, ascending.
    static std::vector<uint32_t> retired_docs(const KeywordOverlay& overlay);

    IdIndex chunks_;  // typed ids (rows::append_typed_key) at live edges
    std::vector<uint32_t> length_;
    std::vector<bool> stored_;             // per chunk: its row was read (a text)
    std::vector<uint64_t> chunk_hash_;     // per chunk: its text's text_hash
    std::vector<int64_t> chunk_rowid_;     // per chunk: its row's id (kUnknownRowid: not known)
    std::vector<uint32_t> by_rowid_;       // the chunks whose row id is known, ascending by it
    std::vector<uint32_t> unknown_rowid_;  // the stored chunks whose row id is not
    std::vector<Edge> edges_;              // live edges whose ends are stored, in id order
    std::vector<uint32_t> edge_first_;     // chunk c's edges: by_chunk_[edge_first_[c] .. edge_first_[c + 1])
    std::vector<uint32_t> by_chunk_;
    IdIndex tags_;
    std::vector<Totals> tag_totals_;
    Totals all_;
    int64_t max_id_ = 0;              // the highest live edge id read, documents or not
    bool complete_ = true;            // every live edge read is a document
    std::optional<int64_t> content_;  // the schema cookie of the state read (store::ContentId)
    IdIndex tokens_;
    std::vector<uint32_t> token_first_;  // token t's chunks: hits_[token_first_[t] .. token_first_[t + 1])
    std::vector<Hit> hits_;
};

}  // namespace qv::store
