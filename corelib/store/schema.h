// The database layout at schema version 19: thirteen tables and their
// indexes, as SQL texts. A fresh database gets everything from SCHEMA_BATCH;
// older ones reach it through the migration ladder (corelib/migrate).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qv::store {

// Stored in PRAGMA user_version.
inline constexpr int64_t SCHEMA_VERSION = 19;

// Creates every table and index with IF NOT EXISTS, in dependency order.
// Run on an existing database it changes no table and adds missing indexes.
extern const std::string_view SCHEMA_BATCH;

// recall_audit and idx_recall_audit_created, as in SCHEMA_BATCH.
extern const std::string_view RECALL_AUDIT_DDL;
// decision_forks (idx_forks_a, idx_forks_b) and pending_predictions
// (idx_predictions_pending), as in SCHEMA_BATCH.
extern const std::string_view RUNG3_PHASE_A_TABLES_DDL;
// Single tables/indexes reused by the migration ladder, as in SCHEMA_BATCH.
extern const std::string_view kCooccurrenceEdgesDdl;
extern const std::string_view kChunkEmbeddingsDdl;
extern const std::string_view kBm25IndexDdl;           // with idx_bm25_chunk
extern const std::string_view kCausalEdgesIndexesDdl;  // the six indexes
extern const std::string_view kCausalFingerprintIndexDdl;

// Names of the thirteen tables and of every named index (tests, checks).
extern const std::array<std::string_view, 13> kTableNames;
extern const std::array<std::string_view, 20> kIndexNames;

}  // namespace qv::store
