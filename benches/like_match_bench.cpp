// The operations that match caller text with LIKE, asked a pasted log that
// nearly matches a stored one. A file memory holds one decision and its
// outcome with a pasted log of STORED bytes in each (the same three lines
// over and over, with snake_case names or without), an earlier decision
// that led to it and a pattern between the two decisions (built once per
// kind and size, then copied for every run). Each of trace_cause, trace_cause_chain,
// intervention_query (limit 0: no keyword search, the decision text is
// matched) and search_patterns is asked the log's first QUERY bytes with a
// word at the end that the log does not hold (miss) and as they stand
// (match), once each on a warm memory:
//   like_match_bench STORED QUERY snake|plain
// prints per operation and query its wall time, a hash of its answer (the
// same hash before and after a change means the same text) and the
// matcher's texts and steps.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "benches/bench_check.h"
#include "benches/cached_store.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/sqlite/like_any_length.h"
#include "corelib/sqlite/sqlite.h"
#include "corelib/store/decisions.h"
#include "corelib/store/store.h"
#include "corelib/util/fnv.h"

namespace {

using namespace qv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::check;

std::string pasted_log(size_t bytes, bool snake) {
    const char* lines[] = {
        "INFO worker_3 GET /api/items/7 status_code=200\n",
        "WARN pool_timeout retry_count=2 elapsed_ms=4\n",
        "DEBUG heartbeat_ok\n",
    };
    std::string log;
    for (size_t i = 0; log.size() < bytes; ++i) log += lines[i % 3];
    log.resize(bytes);
    if (!snake) {
        for (char& c : log) c = c == '_' ? '-' : c;
    }
    return log;
}

void fill(store::CausalStore& s, const std::string& log) {
    const auto record = [&](const std::string& decision, const std::string& outcome, int64_t time) {
        store::DecisionRecord rec;
        rec.decision = decision;
        rec.outcome = outcome;
        rec.relation = "caused";
        rec.task_tag = "ops";
        rec.confidence = 0.9;
        rec.event_time = time;
        rec.outcome_polarity = "negative";
        auto done = store::record_decision_full(s, rec);
        check(done.ok(), "decision");
        return *done;
    };
    const auto prev = record("restart the cluster", "the cluster came back", 1'700'000'000);
    const auto held = record("replayed " + log + " on staging", "crashed with " + log + " at dawn", 1'700'000'100);
    auto pc = s.conn();
    check(pc.ok(), "conn");
    // The earlier decision led to the logged one (a chain of two hops for
    // trace_cause_chain), and a pattern links the two.
    auto edge = pc->conn().prepare(
        "INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, discovered_at, task_tag)"
        " VALUES (?1, ?2, 'caused', 0.8, 1700000050, 1700000050, 'ops')");
    check(edge.ok() && edge->bind_all(prev.decision_id, held.decision_id).ok() && edge->execute().ok(), "edge");
    auto meta = pc->conn().prepare(
        "INSERT INTO meta_causal_edges (from_id, to_id, relation, confidence, discovered_at, valid_from)"
        " VALUES (?1, ?2, 'similar_to', 0.6, 1, 1)");
    check(meta.ok() && meta->bind_all(held.decision_id, prev.decision_id).ok() && meta->execute().ok(), "pattern");
    check(pc->conn().exec("PRAGMA wal_checkpoint(TRUNCATE)").ok(), "checkpoint");
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QUORVEL_NO_LLM_POLARITY", "1", 1);
    ::setenv("QUORVEL_LOG", "", 0);
    if (argc != 4) {
        std::fprintf(stderr, "usage: like_match_bench STORED QUERY snake|plain\n");
        return 2;
    }
    const size_t stored = std::strtoull(argv[1], nullptr, 10);
    const size_t query = std::strtoull(argv[2], nullptr, 10);
    const bool snake = std::string(argv[3]) == "snake";
    const std::string log = pasted_log(stored, snake);
    const fs::path base = bench::cached_store_file("qv-like-match-bench", fmt::format("{}-{}", argv[3], stored),
                                                   [&](store::CausalStore& s) { fill(s, log); });
    const fs::path db = bench::copy_for_run(base, "qv-like-match-run");
    const fs::path dir = db.parent_path();
    auto opened = memory::Memory::open(db, "core");
    check(opened.ok(), "open");
    memory::ops::MemoryPtr m = *opened;
    m->ensure_graph();

    using namespace memory::ops;
    const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>> ops = {
        {"trace_cause", [&](const std::string& q) { return trace_cause(m, {q}); }},
        {"trace_cause_chain", [&](const std::string& q) { return trace_cause_chain(m, {.outcome_description = q}); }},
        {"intervention_query", [&](const std::string& q) { return intervention_query(m, {.action = q, .limit = 0}); }},
        {"search_patterns", [&](const std::string& q) { return search_patterns(m, {.query = q}); }},
    };
    for (const auto& [name, run] : ops) (void)run("restart");  // warm
    const std::string found = log.substr(0, query);
    for (const auto& [what, q] : {std::pair<const char*, std::string>{"miss", found + "zebra"}, {"match", found}}) {
        for (const auto& [name, run] : ops) {
            const auto before = sqlite::like_work();
            const auto t0 = Clock::now();
            const std::string answer = run(q);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            const auto after = sqlite::like_work();
            std::printf("%-5s %-6s %8zu B / %8zu B  %-19s %10.1f ms  answer %016llx  texts %llu  steps %llu  %.50s\n",
                        argv[3], what, stored, query, name, ms, static_cast<unsigned long long>(hash::fnv1a64(answer)),
                        static_cast<unsigned long long>(after.texts - before.texts),
                        static_cast<unsigned long long>(after.steps - before.steps),
                        answer.substr(0, answer.find('\n')).c_str());
            std::fflush(stdout);
        }
    }
    m.reset();
    fs::remove_all(dir);
    return 0;
}
