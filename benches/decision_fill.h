// Stores of generated decisions for the write benchmarks: ten random words
// after a numbered lead, twenty tags, a third of the outcomes negative.
#pragma once

#include <fmt/format.h>

#include <cstdlib>
#include <iterator>
#include <random>
#include <string>

#include "corelib/sqlite/sqlite.h"
#include "corelib/store/decisions.h"
#include "corelib/store/store.h"

namespace qv::bench {

inline std::string decision_sentence(std::mt19937_64& rng, const std::string& lead, int n) {
    static const char* const kWords[] = {"cache",  "redis",  "mutex",   "deploy", "retry",   "queue",   "index",
                                         "schema", "pool",   "timeout", "shard",  "replica", "batch",   "stream",
                                         "lock",   "worker", "token",   "config", "vector",  "latency", "build",
                                         "test",   "parser", "router",  "client", "server"};
    std::string s = lead;
    for (int i = 0; i < n; ++i) {
        s += ' ';
        s += kWords[rng() % std::size(kWords)];
    }
    return s;
}

// Records `edges` decisions into `store` in one transaction; aborts on any
// failure (a benchmark's fixture).
inline void fill_decisions(const store::CausalStore& store, int edges) {
    auto pc = store.conn();
    if (!pc.ok()) std::abort();
    auto tx = sqlite::Transaction::begin(pc->conn(), sqlite::Transaction::Kind::Immediate);
    if (!tx.ok()) std::abort();
    std::mt19937_64 rng(1);
    for (int i = 0; i < edges; ++i) {
        store::DecisionRecord rec;
        rec.decision = decision_sentence(rng, fmt::format("decision {}", i), 10);
        rec.outcome = decision_sentence(rng, fmt::format("outcome {}", i), 10);
        rec.relation = "caused";
        rec.task_tag = fmt::format("tag{}", i % 20);
        rec.confidence = 0.6;
        rec.event_time = 1'700'000'000 + i;
        rec.outcome_polarity = i % 3 == 0 ? "negative" : "positive";
        if (!store::record_decision_full(pc->conn(), rec).ok()) std::abort();
    }
    if (!tx->commit().ok()) std::abort();
}

}  // namespace qv::bench
