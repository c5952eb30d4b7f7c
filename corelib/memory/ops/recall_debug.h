// The answer of the recall debugging route: one unified recall over a Memory,
// its fact and causal hits merged by rank, with seeds, mode, spreading
// statistics and the time the recall took.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::memory {
class Memory;
}

namespace qv::memory::ops {

// Runs unified_recall(query, no task tag, no scope, limit topk) (so it writes
// its audit row and counts its metrics as any recall) and builds the object
// {activated_nodes, hop_counts_surfaced, latency_ms, max_hop, mode, query,
// results, seeds}, members in byte order. results: every hit, facts then
// causal, stably ordered by rank, each {content, explain (null without a
// note), key, rank}; fact content "[scope] key = \"value\"", causal content
// "\"decision\" →(relation)→ \"outcome\"". latency_ms covers the recall and
// the ordering; a non-finite value is null. Never fails.
nlohmann::json recall_debug_answer(Memory& memory, std::string_view query, uint64_t topk);

}  // namespace qv::memory::ops
