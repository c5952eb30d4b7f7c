/*
 * Stores embedding vectors as little-endian float blobs and scores them against a query. Writes go
 * through encode_vector, while the scans hand raw blobs to a CosineScorer, which gathers them in
 * groups and needs a flush before its scores are complete. The scans add one id for each blob they
 * give the scorer, so ids and scores match by position when both start out empty. The backfill
 * queries list live edges that still lack a vector or a polarity.
 */
#include "corelib/store/vectors.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "corelib/store/content_guard.h"
#include "corelib/store/row_util.h"
#include "corelib/util/clock.h"

namespace qv::store {

namespace {

// A second write for the same edge replaces model, vector and time together, so the label stays
// with the vector it belongs to.
constexpr std::string_view kUpsertEdgeEmbeddingSql =
    "INSERT INTO edge_embeddings (edge_id, model, vector, created_at)\n"
    "VALUES (?1, ?2, ?3, ?4)\n"
    "ON CONFLICT(edge_id) DO UPDATE SET\n"
    "model = excluded.model,\n"
    "vector = excluded.vector,\n"
    "created_at = excluded.created_at";

// A negative limit reads every row.
constexpr std::string_view kEdgesWithoutEmbeddingSql =
    "SELECT ce.id, cf.text, ct.text\n"
    "FROM causal_edges ce\n"
    "JOIN chunks cf ON cf.id = ce.from_id\n"
    "JOIN chunks ct ON ct.id = ce.to_id\n"
    "LEFT JOIN edge_embeddings ee ON ee.edge_id = ce.id\n"
    "WHERE ee.edge_id IS NULL AND ce.valid_to IS NULL\n"
    "ORDER BY ce.id LIMIT ?1";

// The inner joins leave out an edge when either of its chunks is gone, as it has no full pair of
// texts to work from.
constexpr std::string_view kEdgesWithoutPolaritySql =
    "SELECT ce.id, cf.text, ct.text\n"
    "FROM causal_edges ce\n"
    "JOIN chunks cf ON cf.id = ce.from_id\n"
    "JOIN chunks ct ON ct.id = ce.to_id\n"
    "WHERE ce.outcome_polarity IS NULL AND ce.valid_to IS NULL\n"
    "ORDER BY ce.id\n"
    "LIMIT ?1";

// The scan reads ids and vectors only, in id order like the full join (the
// vectors' key and the tag index both list ids in order). Untagged, it starts
// from the vectors: a store with few of them is not read whole.
constexpr std::string_view kScanLiveEdgeVectors =
    "SELECT ce.id, ee.vector"
    "\n             FROM edge_embeddings ee"
    "\n             CROSS JOIN causal_edges ce ON ce.id = ee.edge_id"
    "\n             WHERE ce.valid_to IS NULL";
// An edge with a NULL task_tag does not match here, since a comparison with NULL is not true in
// SQL.
constexpr std::string_view kScanLiveTaggedEdgeVectors =
    "SELECT ce.id, ee.vector"
    "\n             FROM causal_edges ce"
    "\n             JOIN edge_embeddings ee ON ee.edge_id = ce.id"
    "\n             WHERE ce.valid_to IS NULL AND ce.task_tag = ?1";

constexpr std::string_view kScanChunkVectors =
    "SELECT c.id, e.vector\n"
    "FROM chunks c\n"
    "JOIN chunk_embeddings e ON e.chunk_id = c.id";

}  // namespace

Result<EdgeTexts> EdgeTexts::from_row(const sqlite::Statement& row) {
    EdgeTexts t;
    QV_CHECK(rows::read_columns(row, t.edge_id, t.decision, t.outcome));
    return t;
}

Result<EmbeddingCandidate> EmbeddingCandidate::from_row(const sqlite::Statement& row) {
    EmbeddingCandidate c;
    std::string second;
    QV_CHECK(rows::read_columns(row, c.id, c.text, second));
    // The blank is added even when a part is empty: "a" and "" give "a ".
    c.text += ' ';
    c.text += second;
    return c;
}

Result<ChunkVector> ChunkVector::from_row(const sqlite::Statement& row) {
    ChunkVector v;
    QV_CHECK(rows::read_columns(row, v.chunk_id, v.blob));
    return v;
}

std::vector<uint8_t> encode_vector(std::span<const float> vector) {
    std::vector<uint8_t> out;
    out.reserve(vector.size() * 4);
    for (float f : vector) {
        // Shifting the bits fixes the byte order whatever the machine: 1.0f is 0x3F800000 and is
        // written as 00 00 80 3F.
        const uint32_t bits = std::bit_cast<uint32_t>(f);
        out.push_back(static_cast<uint8_t>(bits));
        out.push_back(static_cast<uint8_t>(bits >> 8));
        out.push_back(static_cast<uint8_t>(bits >> 16));
        out.push_back(static_cast<uint8_t>(bits >> 24));
    }
    return out;
}

Result<std::vector<float>> decode_vector(std::span<const uint8_t> blob) {
    // Keeps blob[i + 3] in range below. A blob of 10 bytes is an error rather than two floats and
    // a lost tail; an empty blob passes and gives an empty vector.
    if (blob.size() % 4 != 0) {
        return Error(fmt::format("embedding blob length {} is not a multiple of 4", blob.size()));
    }
    std::vector<float> out;
    out.reserve(blob.size() / 4);
    for (size_t i = 0; i < blob.size(); i += 4) {
        const uint32_t bits = static_cast<uint32_t>(blob[i]) | (static_cast<uint32_t>(blob[i + 1]) << 8) |
                              (static_cast<uint32_t>(blob[i + 2]) << 16) | (static_cast<uint32_t>(blob[i + 3]) << 24);
        out.push_back(std::bit_cast<float>(bits));
    }
    return out;
}

double cosine_similarity(std::span<const float> a, std::span<const float> b) {
    // Vectors of different dimensions score as unrelated instead of failing.
    if (a.empty() || a.size() != b.size()) return 0.0;
    double dot = 0.0, na = 0.0, nb = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double x = a[i];
        const double y = b[i];
        dot += x * y;
        na += x * x;
        nb += y * y;
    }
    if (na == 0.0 || nb == 0.0) return 0.0;
    // For (3, 4) and (4, 3) this is 24 / (5 * 5) = 0.96. CosineScorer divides by the same product
    // of two roots; rewriting one as sqrt(na * nb) could change the last bits and break their
    // equality.
    return dot / (std::sqrt(na) * std::sqrt(nb));
}

namespace {
// Blobs scored together: independent sums hide the latency of the in-order
// additions that keep each score bit-identical to cosine_similarity.
constexpr size_t kLanes = 8;
}  // namespace

// Widens the query and takes its norm once for all blobs. pending_ gets its full size here, so
// add() writes into fixed slots: a query of 3 floats gives 24. An empty query leaves query_zero_
// true and no slots.
CosineScorer::CosineScorer(std::span<const float> query) : query_(query.begin(), query.end()) {
    double na = 0.0;
    for (double x : query_) na += x * x;
    query_zero_ = na == 0.0;
    query_norm_ = std::sqrt(na);
    pending_.resize(kLanes * query_.size());
    pending_slot_.reserve(kLanes);
}

void CosineScorer::add(std::span<const uint8_t> blob) {
    // Pushed before the length check, so a blob of another dimension keeps 0.0 and takes no group
    // slot, and scores_ still holds one entry per call.
    scores_.push_back(0.0);
    const size_t dim = query_.size();
    if (dim == 0 || blob.size() != dim * 4) return;
    // Slot k starts at k * dim: with 4 dimensions the third queued blob starts at float 8. The
    // copy lets the caller's bytes go once add() returns.
    float* dst = pending_.data() + pending_slot_.size() * dim;
    if constexpr (std::endian::native == std::endian::little) {
        // The stored order is the native one here, and a byte copy does not need the blob to be
        // aligned for floats.
        std::memcpy(dst, blob.data(), blob.size());
    } else {
        for (size_t i = 0; i < dim; ++i) {
            const uint8_t* b = blob.data() + 4 * i;
            const uint32_t bits = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                                  (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
            dst[i] = std::bit_cast<float>(bits);
        }
    }
    // An index, not a pointer, because scores_ may reallocate as it grows. Scoring a full group at
    // once keeps the next slot inside pending_.
    pending_slot_.push_back(scores_.size() - 1);
    if (pending_slot_.size() == kLanes) score_pending();
}

// Scores the remainder: of 19 queued blobs, add() has scored 16 in two groups and 3 are left. With
// nothing queued it does nothing, so calling it twice is harmless.
void CosineScorer::flush() {
    if (!pending_slot_.empty()) score_pending();
}

void CosineScorer::score_pending() {
    const size_t dim = query_.size();
    const size_t n = pending_slot_.size();
    double dot[kLanes] = {};
    double nb[kLanes] = {};
    const double* q = query_.data();
    const float* v = pending_.data();
    // A full group walks the dimensions outside and the lanes inside, so eight sums advance
    // together; a partial one goes blob by blob. Both add each blob's products in component order,
    // as cosine_similarity does. Another order of additions could round differently and change the
    // score.
    if (n == kLanes) {
        for (size_t i = 0; i < dim; ++i) {
            const double x = q[i];
            for (size_t l = 0; l < kLanes; ++l) {
                const double y = v[l * dim + i];
                dot[l] += x * y;
                nb[l] += y * y;
            }
        }
    } else {
        for (size_t l = 0; l < n; ++l) {
            for (size_t i = 0; i < dim; ++i) {
                const double x = q[i];
                const double y = v[l * dim + i];
                dot[l] += x * y;
                nb[l] += y * y;
            }
        }
    }
    for (size_t l = 0; l < n; ++l) {
        // The same zero-norm rule as cosine_similarity, which also avoids 0 / 0 and its NaN.
        scores_[pending_slot_[l]] = query_zero_ || nb[l] == 0.0 ? 0.0 : dot[l] / (query_norm_ * std::sqrt(nb[l]));
    }
    // Frees the slots for the next group. Old floats stay in pending_, but only lanes filled again
    // are read.
    pending_slot_.clear();
}

Status upsert_edge_embedding(sqlite::Connection& conn, int64_t edge_id, std::string_view model,
                             std::span<const float> vector) {
    const auto blob = encode_vector(vector);
    QV_TRY(stmt, conn.prepare_cached(kUpsertEdgeEmbeddingSql));
    QV_CHECK(stmt.bind_all(edge_id, model, sqlite::Blob(blob), clock::now_secs()));
    QV_TRY(changed, stmt.execute());
    (void)changed;
    return Status::Ok();
}

Status upsert_edge_embedding(const CausalStore& store, int64_t edge_id, std::string_view model,
                             std::span<const float> vector) {
    return write_guarded_beside_graph(
        store, [&](sqlite::Connection& conn) { return upsert_edge_embedding(conn, edge_id, model, vector); });
}

Result<std::vector<EmbeddingCandidate>> edges_without_embedding(const CausalStore& store,
                                                                std::optional<uint64_t> limit) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(kEdgesWithoutEmbeddingSql));
    // A given limit of 0 is still a limit and yields no rows; only an absent one becomes -1.
    QV_CHECK(limit ? stmt.bind(1, *limit) : stmt.bind(1, int64_t{-1}));
    return rows::collect<EmbeddingCandidate>(stmt, EmbeddingCandidate::from_row);
}

Result<std::vector<EdgeTexts>> edges_without_polarity(const CausalStore& store, int64_t limit) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(kEdgesWithoutPolaritySql));
    QV_CHECK(stmt.bind(1, limit));
    return rows::collect<EdgeTexts>(stmt, EdgeTexts::from_row);
}

Result<std::vector<ChunkVector>> chunk_vectors(const CausalStore& store) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(kScanChunkVectors));
    return rows::collect<ChunkVector>(stmt, ChunkVector::from_row);
}

Status score_id_vector_rows(sqlite::Statement& stmt, CosineScorer& scorer, std::vector<int64_t>& ids) {
    for (;;) {
        QV_TRY(more, stmt.step());
        if (!more) break;
        QV_TRY(id, stmt.get_int64(0));
        if (stmt.column_type(1) != sqlite::ColumnType::Blob) {
            QV_TRY(bad, stmt.get_blob(1));  // the column's type error
            (void)bad;
        }
        // SQLite keeps these bytes only until the statement steps again, which is enough because
        // add() copies what it queues. An empty blob comes as a null pointer with size 0: it
        // passes the length check and gets an id and a score of 0.0.
        const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt.raw(), 1));
        const auto size = static_cast<size_t>(sqlite3_column_bytes(stmt.raw(), 1));
        // Skips before both the id and the score are added, so they stay paired: blobs of 12, 10
        // and 12 bytes leave two ids and two scores.
        if (size % 4 != 0) continue;  // not a whole number of floats
        ids.push_back(id);
        scorer.add(std::span<const uint8_t>(data, size));
    }
    // A row error returns before this point, with ids partly filled and up to seven blobs still
    // unscored, so the output is complete only on success.
    scorer.flush();
    return Status::Ok();
}

Status score_live_edge_vectors(sqlite::Connection& conn, const std::optional<std::string>& task_tag,
                               CosineScorer& scorer, std::vector<int64_t>& ids) {
    QV_TRY(stmt, conn.prepare_cached(task_tag ? kScanLiveTaggedEdgeVectors : kScanLiveEdgeVectors));
    // Only the tagged statement has a parameter to bind.
    if (task_tag) QV_CHECK(stmt.bind(1, *task_tag));
    return score_id_vector_rows(stmt, scorer, ids);
}

Status score_chunk_vectors(sqlite::Connection& conn, CosineScorer& scorer, std::vector<std::string>& chunk_ids) {
    QV_TRY(stmt, conn.prepare_cached(kScanChunkVectors));
    for (;;) {
        QV_TRY(more, stmt.step());
        if (!more) break;
        // Both type checks come before anything is appended, so a bad row ends the scan without
        // leaving a score that has no chunk id.
        if (stmt.column_type(0) != sqlite::ColumnType::Text) return stmt.get_text(0).error();
        if (stmt.column_type(1) != sqlite::ColumnType::Blob) return stmt.get_blob(1).error();
        const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt.raw(), 1));
        const auto size = static_cast<size_t>(sqlite3_column_bytes(stmt.raw(), 1));
        if (size % 4 != 0) continue;
        scorer.add(std::span<const uint8_t>(data, size));
        // Reached only for blobs given to the scorer, which keeps chunk_ids in step with its
        // scores.
        chunk_ids.push_back(stmt.column_text(0));
    }
    scorer.flush();
    return Status::Ok();
}

}  // namespace qv::store
