// The unified recall behind search_memory and /debug/recall: the hybrid causal
// recall when the graph yields hits, else direct fact and edge searches
// widened over shared chunks and fused by Reciprocal Rank Fusion. Every call
// counts its hits in the metrics registry and writes one recall_audit row.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corelib/retrieval/prepared_query.h"
#include "corelib/retrieval/seeds.h"
#include "corelib/store/edges.h"
#include "corelib/store/facts.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::memory {

class Memory;

// Retrieval modes.
inline constexpr std::string_view kModeSpread = "spread";
inline constexpr std::string_view kModeSemantic = "semantic";
inline constexpr std::string_view kModeBm25 = "bm25";

// Warning logged (with the error appended) when the audit row fails.
inline constexpr std::string_view kMsgAuditFailed = "recall audit write failed (recall unaffected): ";

// Reciprocal Rank Fusion: each list adds 1 / (rank + 60 + 1), rank from 0.
inline constexpr double kRrfK = 60.0;
// Every this many successful audit inserts of the process, old rows are pruned.
inline constexpr uint64_t kAuditPruneEvery = 100;

// Successful audit inserts since the last prune, shared by the process.
extern std::atomic<uint64_t> RECALL_AUDIT_WRITES;

struct RankedFact {
    uint64_t rank = 0;  // from 1
    store::AgentFact fact;
};

struct RankedEdge {
    uint64_t rank = 0;  // from 1
    store::CausalEdge edge;
};

struct UnifiedRecall {
    std::vector<RankedFact> facts;             // ascending rank
    std::vector<RankedEdge> causal;            // ascending rank
    std::vector<retrieval::RecallSeed> seeds;  // graph path only
    // Entry i: returned hits reached at hop i (fallback: one entry, all hits).
    std::vector<uint64_t> hop_counts_surfaced;
    std::string_view mode = kModeBm25;
    // Result key ("fact:{id}" / "causal:{id}") -> provenance note.
    std::unordered_map<std::string, std::string> explanations;
    uint64_t activated_nodes = 0;
    uint8_t max_hop = 0;
};

// "fact:{id}" and "causal:{id}".
std::string fact_key(int64_t id);
std::string causal_key(int64_t id);

// Runs the recall and writes its audit row (server column: the Memory's
// label); an audit failure only counts in the metrics and logs a warning.
// The row never waits for the write lock: when it is taken, the store's side
// writer writes the row after the answer (store/side_writes.h). Holds no
// lock of its own; the graph path locks as the causal recall does. Never
// fails.
UnifiedRecall unified_recall(Memory& memory, std::string_view query, const std::optional<std::string>& task_tag,
                             const std::optional<std::string>& scope, uint64_t limit);
// The same for a query prepared by the caller (its tokens, lowercase form and
// vector serve every stage of the recall).
UnifiedRecall unified_recall(Memory& memory, retrieval::PreparedQuery& query,
                             const std::optional<std::string>& task_tag, const std::optional<std::string>& scope,
                             uint64_t limit);

// Keyword edge search (store::search_causal_bm25 without scores) that queues
// every returned edge for access counting. Error: the search's.
Result<std::vector<store::CausalEdge>> search_causal_bm25_tracked(const store::CausalStore& store,
                                                                  const std::optional<std::string>& task_tag,
                                                                  std::string_view query, uint64_t limit);
// The same for the query's tokens (patterns::tokenizer::tokenize(query, true)).
Result<std::vector<store::CausalEdge>> search_causal_bm25_tracked(const store::CausalStore& store,
                                                                  const std::optional<std::string>& task_tag,
                                                                  const std::vector<std::string>& tokens,
                                                                  uint64_t limit);

}  // namespace qv::memory

namespace qv::memory::ops {

// Fuses ranked key lists: (key, score) highest score first, equal scores in
// first-met order. Never fails.
std::vector<std::pair<std::string, double>> rrf_fuse(const std::vector<std::vector<std::string>>& lists);

}  // namespace qv::memory::ops
