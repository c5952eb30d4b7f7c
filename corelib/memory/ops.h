// The seventeen memory operations: the one layer every front end (Python class,
// command line, MCP tools) calls. Each takes the shared Memory and plain
// arguments, and returns display text in every case its code foresees:
// failures and refusals are lines beginning with "❌", warnings with "⚠",
// empty results with "📭", successful writes with "✅". None throws outward.
//
// Argument kinds: text (std::string, UTF-8), count (uint64_t), identifier
// (int64_t), number (double), flag (bool), identifier list
// (std::vector<int64_t>). An absent std::optional means "not given": the
// operation applies its own default. Front ends pass arguments unchanged,
// except `apply` of resolve_updates (false) and `limit` of
// counterfactual_query (5), which they fill in themselves.
//
// Operations are safe to call from several threads on one Memory at once;
// each takes the Memory's own locks as it needs them (callers hold none).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::memory {
class Memory;
}

namespace qv::memory::ops {

using MemoryPtr = std::shared_ptr<qv::memory::Memory>;

// Records a decision, its outcome and the causal edge between them.
// confidence_source: "rule" 0.7, "user_feedback" 0.95, "temporal" 0.4, else 0.6
// (absent stored as "llm_inferred"). influenced_by ids naming no edge are
// skipped and reported. "✅ Recorded: …" or "❌ Failed to record: {}".
std::string record_decision(const MemoryPtr& m, const std::string& decision, const std::string& outcome,
                            const std::string& relation, const std::string& task_tag,
                            const std::optional<std::string>& confidence_source,
                            const std::optional<std::string>& context,
                            const std::optional<std::vector<int64_t>>& influenced_by);

// Extracts memories from conversation text (one turn per non-blank line);
// without a model stores the text raw. date: the session day, its first ten
// characters ("YYYY-MM-DD"); none when absent or shorter.
std::string remember(const MemoryPtr& m, const std::string& messages, const std::optional<std::string>& date);

// Ranked causal episodes. limit 5, detail_level "l2", max_tokens 0 (no
// budget), explain false when absent. "❌ Search failed: {}" on failure.
std::string search_causal(const MemoryPtr& m, const std::optional<std::string>& task_tag,
                          const std::optional<std::string>& query, const std::optional<uint64_t>& limit,
                          const std::optional<std::string>& detail_level, const std::optional<uint64_t>& max_tokens,
                          const std::optional<bool>& explain);

// Upserts a flat fact. scope "user", confidence 0.8 (held to 0..1),
// replace_same_key false when absent. A scope other than user/session/agent
// is refused before anything is written.
std::string record_fact(const MemoryPtr& m, const std::string& key, const std::string& value,
                        const std::optional<std::string>& scope, const std::optional<double>& confidence,
                        const std::optional<bool>& replace_same_key);

// Searches facts (semantic, else keyword); without a query lists the most
// recently updated ones. limit 5 when absent; scope absent = every scope.
std::string search_facts(const MemoryPtr& m, const std::optional<std::string>& query,
                         const std::optional<std::string>& scope, const std::optional<uint64_t>& limit);

// Unified search over facts and causal episodes fused by RRF; writes one
// recall audit row. limit 10, detail_level "l2", max_tokens 0, explain false.
std::string search_memory(const MemoryPtr& m, const std::string& query, const std::optional<std::string>& task_tag,
                          const std::optional<std::string>& scope, const std::optional<uint64_t>& limit,
                          const std::optional<std::string>& detail_level, const std::optional<uint64_t>& max_tokens,
                          const std::optional<bool>& explain);

// Single-hop reverse lookup of the decisions that may have caused an outcome.
std::string trace_cause(const MemoryPtr& m, const std::string& outcome_description);

// Multi-hop cause chains. max_depth 3, min_confidence 0.5, limit 5 when absent.
std::string trace_cause_chain(const MemoryPtr& m, const std::string& outcome_description,
                              const std::optional<uint64_t>& max_depth, const std::optional<double>& min_confidence,
                              const std::optional<uint64_t>& limit);

// Soft-invalidates a causal edge. "✅ Invalidated edge #…" or a "❌" line.
std::string invalidate_decision(const MemoryPtr& m, int64_t edge_id, const std::optional<std::string>& reason);

// Supersession pass judged by the model. limit 20 when absent; apply false
// previews only.
std::string resolve_updates(const MemoryPtr& m, const std::optional<uint64_t>& limit, bool apply);

// Mined cross-task patterns. limit 10 when absent.
std::string search_patterns(const MemoryPtr& m, const std::optional<std::string>& query,
                            const std::optional<std::string>& task_tag, const std::optional<uint64_t>& limit);

// Soft-invalidates a pattern (meta) edge. "✅ Invalidated pattern edge #…" or a "❌" line.
std::string invalidate_pattern(const MemoryPtr& m, int64_t edge_id, const std::optional<std::string>& reason);

// Compact directory of recent decisions. limit 20 when absent. Never "❌".
std::string causal_directory(const MemoryPtr& m, const std::optional<uint64_t>& limit);

// Predicted effects of an action with a verdict. max_depth 3, limit 5.
std::string intervention_query(const MemoryPtr& m, const std::string& action,
                               const std::optional<std::string>& task_tag, const std::optional<uint64_t>& max_depth,
                               const std::optional<uint64_t>& limit);

// Contrastive comparison of two options; logs one pending prediction.
// limit: recorded episodes per side (front ends pass 5 when not given).
std::string counterfactual_query(const MemoryPtr& m, const std::string& decision, const std::string& alternative,
                                 const std::optional<std::string>& task_tag, uint64_t limit);

// Accuracy of the prediction ledger and the newest pending predictions.
std::string prediction_report(const MemoryPtr& m);

// Causal subgraph around a topic, narrated by the model when one is
// configured. max_edges 20, calibrate 0 (off; 2 or more to compare runs).
std::string reconstruct_lesson(const MemoryPtr& m, const std::string& query, const std::optional<uint64_t>& max_edges,
                               const std::optional<uint64_t>& calibrate);

}  // namespace qv::memory::ops
