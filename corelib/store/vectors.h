// Embedding vectors as stored (the vector blob), their comparison, the edge
// vector table and the backfill queries over live causal edges.
//
// Vector blob: the components in order, each a 4-byte IEEE 754 binary32 in
// little-endian byte order; no header, no length. An empty vector is an
// empty blob. The dimension is the blob length / 4. Used by every vector
// column (edge_embeddings, chunk_embeddings, agent_facts_embeddings,
// session_logs.embedding).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/sqlite/sqlite.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::store {

// (edge id, decision text, outcome text).
struct EdgeTexts {
    int64_t edge_id = 0;
    std::string decision;
    std::string outcome;

    // Columns: id, decision text, outcome text. Error: the column's.
    static Result<EdgeTexts> from_row(const sqlite::Statement& row);
};

// A row to embed: (id, text). For an edge the text is decision, one blank,
// outcome; for a fact, key, one blank, value.
struct EmbeddingCandidate {
    int64_t id = 0;
    std::string text;

    // Columns: id, first text, second text; joined by one blank.
    static Result<EmbeddingCandidate> from_row(const sqlite::Statement& row);
};

// One row of the chunk-vector scan: chunk id and the blob as stored.
struct ChunkVector {
    std::string chunk_id;
    std::vector<uint8_t> blob;

    static Result<ChunkVector> from_row(const sqlite::Statement& row);
};

// The blob of a vector. Never fails.
std::vector<uint8_t> encode_vector(std::span<const float> vector);

// The vector of a blob. Error: "embedding blob length {} is not a multiple
// of 4" (length in bytes).
Result<std::vector<float>> decode_vector(std::span<const uint8_t> blob);

// Cosine of two vectors in 64-bit arithmetic; 0 when `a` is empty, the
// lengths differ or a norm is 0. Not clamped. Never fails.
double cosine_similarity(std::span<const float> a, std::span<const float> b);

// Cosines of stored vector blobs against one query vector, read straight
// from the blobs: the n-th added blob's score equals
// cosine_similarity(query, decode_vector(blob)) bit for bit. Blobs are scored
// in groups so that several independent sums advance together; scores() is
// complete after flush(). Never fails.
class CosineScorer {
public:
    explicit CosineScorer(std::span<const float> query);
    // Queues a blob whose length is a multiple of 4 (the caller skips others).
    void add(std::span<const uint8_t> blob);
    // Scores every queued blob.
    void flush();
    // One score per added blob, in order of addition.
    const std::vector<double>& scores() const { return scores_; }

private:
    void score_pending();

    std::vector<double> query_;
    double query_norm_ = 0.0;  // sqrt of the sum of squares, summed in order
    bool query_zero_ = true;
    std::vector<float> pending_;        // group slots of query_.size() floats
    std::vector<size_t> pending_slot_;  // index into scores_ per queued blob
    std::vector<double> scores_;
};

// Steps `stmt`, whose rows are (integer id, vector blob): queues each blob on
// `scorer` and appends its id to `ids`, skipping blobs whose length is not a
// whole number of floats; then scores them all. Error: a row's (a vector
// column that is not a blob gives its type error).
Status score_id_vector_rows(sqlite::Statement& stmt, CosineScorer& scorer, std::vector<int64_t>& ids);

// Scores the stored vector of every live edge (of `task_tag` exactly, when
// given) with `scorer`, appending the edge ids in read order (ascending id);
// as score_id_vector_rows. An edge whose chunk row is missing is read too:
// the scan reads ids and vectors only. Error: a row's.
Status score_live_edge_vectors(sqlite::Connection& conn, const std::optional<std::string>& task_tag,
                               CosineScorer& scorer, std::vector<int64_t>& ids);

// Writes (or replaces) the vector of a causal edge with its model label and
// the current time. Error: the database's (a foreign-key error for an edge
// that does not exist).
Status upsert_edge_embedding(sqlite::Connection& conn, int64_t edge_id, std::string_view model,
                             std::span<const float> vector);
// The same on a checkout, a guarded write that keeps the graph copies
// (write_guarded_beside_graph, content_guard.h).
Status upsert_edge_embedding(const CausalStore& store, int64_t edge_id, std::string_view model,
                             std::span<const float> vector);

// Live edges without a vector, ascending id, at most `limit` (none: all).
// Error: "Query failed: {}" for row errors; no partial list.
Result<std::vector<EmbeddingCandidate>> edges_without_embedding(const CausalStore& store,
                                                                std::optional<uint64_t> limit);

// Live edges whose outcome_polarity is NULL, ascending id, at most `limit`
// (negative: no limit). Error: "Query failed: {}" for row errors.
Result<std::vector<EdgeTexts>> edges_without_polarity(const CausalStore& store, int64_t limit);

// The chunk-vector scan: every chunk_embeddings row whose chunk exists,
// unordered, blobs undecoded. Error: "Query failed: {}" for row errors.
Result<std::vector<ChunkVector>> chunk_vectors(const CausalStore& store);

// The same scan scored straight from the rows with `scorer` (no copy of
// each blob), appending one chunk id per scored blob; blobs whose length is
// not a multiple of 4 are skipped. Error: a step's, or a row whose id is not
// TEXT or whose vector is not a BLOB (the column's type error).
Status score_chunk_vectors(sqlite::Connection& conn, CosineScorer& scorer, std::vector<std::string>& chunk_ids);

}  // namespace qv::store
