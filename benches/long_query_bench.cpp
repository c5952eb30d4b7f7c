// Every operation that takes text, given a pasted log as its query, on a
// file memory of generated decisions (10k or 100k edges with 5k facts and
// 2k patterns, built once and copied for every run):
//   long_query_bench SIZE BYTES... : for each query size in bytes (0: a
//     short query of three words), each operation once on a warm memory:
//     its wall time, the processor time of the process meanwhile (every
//     thread) and a hash of its answer (the same hash before and after a
//     change means the same text). The writing operations (record_decision,
//     record_fact, remember) run last, on the same copy.
//     With QV_BENCH_FTS5=1, beside them the baseline: SQLite's FTS5 over
//     the same chunk texts (two minutes a query at 1 MB and more),
//     a BM25 top-10 of the query's distinct tokens OR-ed ("fts5 search",
//     the tokenizing included) and an insert of the text ("fts5 insert").
//     A size written dBYTES is a query of distinct words instead.
//   long_query_bench SIZE short N : N short queries per reading operation,
//     p50, p99 and throughput (one after another).
// QV_BENCH_ONLY=name runs one operation alone and QV_BENCH_REPEAT=n runs a
// reading operation n more times before the timed run (profiles).
// The queries are log lines of the store's own words, numbers and paths, so
// every keyword path has work to do.
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "benches/bench_check.h"
#include "benches/bench_words.h"
#include "benches/cached_store.h"
#include "corelib/memory/live_edge_cache.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/memory/ops/recall_debug.h"
#include "corelib/sqlite/sqlite.h"
#include "corelib/store/decisions.h"
#include "corelib/store/facts.h"
#include "corelib/store/store.h"
#include "corelib/tokens/tokenizer.h"

namespace {

using namespace qv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::check;

void fill(store::CausalStore& s, int edges) {
    bench::Words words(42);
    auto& rng = words.rng();
    auto pc = s.conn();
    check(pc.ok(), "conn");
    auto tx = sqlite::Transaction::begin(pc->conn(), sqlite::Transaction::Kind::Immediate);
    check(tx.ok(), "begin");
    const char* ends[] = {"and the build failed", "tests passed", "nothing changed", "deploy ok", "timeout seen"};
    for (int i = 0; i < edges; ++i) {
        store::DecisionRecord rec;
        rec.decision = fmt::format("{} {}", words.text(10), i);
        rec.outcome = fmt::format("{} {} {}", words.text(6), ends[rng() % 5], i);
        rec.relation = i % 7 == 0 ? "enabled" : "caused";
        rec.task_tag = fmt::format("tag{}", i % 20);
        rec.confidence = 0.5 + static_cast<double>(rng() % 50) / 100.0;
        rec.event_time = 1'700'000'000 + i;
        rec.outcome_polarity = i % 3 == 0 ? "negative" : "positive";
        check(store::record_decision_full(pc->conn(), rec).ok(), "decision");
    }
    for (int i = 0; i < 5000; ++i) {
        check(
            store::upsert_fact(pc->conn(), words.text(2), fmt::format("{} {}", words.text(8), i), "user", "bench", 0.8)
                .ok(),
            "fact");
    }
    auto meta = pc->conn().prepare(
        "INSERT INTO meta_causal_edges (from_id, to_id, relation, pattern, confidence, discovered_at, valid_from)"
        " SELECT from_id, (SELECT from_id FROM causal_edges WHERE id = ce.id + 1), 'similar_to', ?1, 0.7, 1, 1"
        " FROM causal_edges ce WHERE id = ?2");
    check(meta.ok(), "meta");
    for (int i = 1; i <= 2000; ++i) {
        check(meta->bind(1, words.text(4)).ok() && meta->bind(2, static_cast<int64_t>(i * 37 % edges + 1)).ok(),
              "bind");
        check(meta->execute().ok(), "meta row");
    }
    check(tx->commit().ok(), "commit");
}

fs::path base_store(int edges) {
    return bench::cached_store_file("qv-long-query-bench", fmt::format("{}", edges),
                                    [&](store::CausalStore& s) { fill(s, edges); });
}

// A query of about `bytes` bytes of words that each stand once: the words
// of two and three syllables are mostly the store's own, every longer one is
// in no text, so each word is a look-up that finds little or nothing.
std::string distinct_words(size_t bytes) {
    const char* syl[] = {"ka", "lo", "mi",  "ren", "tas", "vo",  "pel", "dri", "sun", "gar",
                         "ix", "bo", "cel", "nu",  "or",  "fen", "qua", "zer", "hal", "tri"};
    std::string q;
    for (uint64_t i = 0; q.size() < bytes; ++i) {
        // i in base 20, at least two syllables, the count of them first.
        uint64_t n = i, span = 400, parts = 2;
        while (n >= span) n -= span, span *= 20, ++parts;
        std::string w;
        for (uint64_t p = 0; p < parts; ++p, n /= 20) w += syl[n % 20];
        (q += q.empty() ? "" : " ") += w;
    }
    q.resize(bytes);
    return q;
}

// A pasted log of about `bytes` bytes (0: three words).
std::string pasted_log(size_t bytes) {
    bench::Words words(7);
    if (bytes == 0) return words.text(3);
    std::mt19937_64 rng(3);
    std::string log;
    while (log.size() < bytes) {
        log +=
            fmt::format("2026-12-17T03:{:02}:{:02}Z worker-{} INFO {} shard={} latency={}ms path=/srv/{}/{}.cpp:{}\n",
                        rng() % 60, rng() % 60, rng() % 64, words.text(6), rng() % 1000, rng() % 5000, words.text(1),
                        words.text(1), rng() % 900);
    }
    log.resize(bytes);
    return log;
}

struct Op {
    const char* name;
    std::function<std::string(const memory::ops::MemoryPtr&, const std::string&)> run;
};

std::vector<Op> reading_ops() {
    using namespace memory::ops;
    return {
        {"search_causal", [](auto& m, auto& q) { return search_causal(m, {.query = q}); }},
        {"search_facts", [](auto& m, auto& q) { return search_facts(m, {.query = q}); }},
        {"search_memory", [](auto& m, auto& q) { return search_memory(m, {.query = q}); }},
        {"trace_cause", [](auto& m, auto& q) { return trace_cause(m, {q}); }},
        {"trace_cause_chain", [](auto& m, auto& q) { return trace_cause_chain(m, {.outcome_description = q}); }},
        {"intervention_query", [](auto& m, auto& q) { return intervention_query(m, {.action = q}); }},
        {"counterfactual_query",
         [](auto& m, auto& q) { return counterfactual_query(m, {.decision = q, .alternative = q + " again"}); }},
        {"search_patterns", [](auto& m, auto& q) { return search_patterns(m, {.query = q}); }},
        {"reconstruct_lesson", [](auto& m, auto& q) { return reconstruct_lesson(m, {.query = q}); }},
        {"/debug/recall", [](auto& m, auto& q) { return memory::ops::recall_debug_answer(*m, q, 10).dump(); }},
    };
}

std::vector<Op> writing_ops() {
    using namespace memory::ops;
    return {
        {"record_decision",
         [](auto& m, auto& q) {
             return record_decision(
                 m, {.decision = q, .outcome = q + " failed", .relation = "caused", .task_tag = "bench"});
         }},
        {"record_fact", [](auto& m, auto& q) { return record_fact(m, {.key = "pasted", .value = q}); }},
        {"remember", [](auto& m, auto& q) { return remember(m, {.messages = q}); }},
    };
}

// SQLite's own full-text search over the chunk texts of the memory's file,
// in a database of its own beside it.
class Fts5 {
public:
    Fts5(const fs::path& file, const fs::path& memory_file) {
        check(sqlite3_open(file.c_str(), &db_) == SQLITE_OK, "fts5 open");
        exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE VIRTUAL TABLE f USING fts5(text)");
        exec(fmt::format("ATTACH '{}' AS m", memory_file.string()));
        exec("INSERT INTO f(text) SELECT text FROM m.chunks");
        exec("DETACH m");
    }
    ~Fts5() { sqlite3_close(db_); }

    // The rowids of the BM25 top-10 for the query's distinct tokens OR-ed.
    std::string search(const std::string& query) {
        const std::vector<std::string> tokens = patterns::tokenizer::tokenize(query, false);
        std::string match;
        for (std::string_view t : patterns::tokenizer::sorted_distinct(tokens))
            match += fmt::format("{}\"{}\"", match.empty() ? "" : " OR ", t);
        sqlite3_stmt* stmt = nullptr;
        check(sqlite3_prepare_v2(db_, "SELECT rowid FROM f WHERE f MATCH ?1 ORDER BY rank LIMIT 10", -1, &stmt,
                                 nullptr) == SQLITE_OK,
              "fts5 prepare");
        sqlite3_bind_text(stmt, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
        std::string rows;
        while (sqlite3_step(stmt) == SQLITE_ROW) rows += fmt::format("{} ", sqlite3_column_int64(stmt, 0));
        sqlite3_finalize(stmt);
        return rows;
    }
    // Inserts the text as one row, in a transaction of its own.
    std::string insert(const std::string& text) {
        sqlite3_stmt* stmt = nullptr;
        check(sqlite3_prepare_v2(db_, "INSERT INTO f(text) VALUES (?1)", -1, &stmt, nullptr) == SQLITE_OK,
              "fts5 prepare");
        sqlite3_bind_text(stmt, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        check(sqlite3_step(stmt) == SQLITE_DONE, "fts5 insert");
        sqlite3_finalize(stmt);
        return fmt::format("{}", sqlite3_last_insert_rowid(db_));
    }

private:
    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::fprintf(stderr, "fts5: %s\n", error ? error : "?");
            std::exit(1);
        }
    }
    sqlite3* db_ = nullptr;
};

uint64_t fnv(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The processor time of the whole process (every thread) so far: what an
// operation costs however loaded the machine is.
double cpu_ms() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
            static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3);
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QUORVEL_NO_LLM_POLARITY", "1", 1);
    ::setenv("QUORVEL_LOG", "", 0);  // the fill's near-duplicate notes stay quiet
    if (argc < 3) {
        std::fprintf(stderr, "usage: long_query_bench SIZE BYTES... | SIZE short N\n");
        return 2;
    }
    const int edges = std::atoi(argv[1]);
    const fs::path base = base_store(edges);
    const fs::path db = bench::copy_for_run(base, "qv-long-query-run");
    const fs::path dir = db.parent_path();
    auto opened = memory::Memory::open(db, "core");
    check(opened.ok(), "open");
    memory::ops::MemoryPtr m = *opened;
    m->ensure_graph();
    const std::string warm = pasted_log(0);
    for (const auto& op : reading_ops()) (void)op.run(m, warm);
    // A served memory answers from its copy of the live edges and postings,
    // read beside the searches: wait for it, as a server that has run a
    // while has it.
    for (int i = 0; i < 40 && !m->live_edges().holds_copy(); ++i) {
        (void)memory::ops::search_memory(m, {.query = warm});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    if (std::string(argv[2]) == "short") {
        const int n = argc > 3 ? std::atoi(argv[3]) : 200;
        bench::Words words(11);
        std::vector<std::string> queries;
        for (int i = 0; i < n; ++i) queries.push_back(words.text(3));
        for (const auto& op : reading_ops()) {
            std::vector<double> ms;
            uint64_t h = 0;
            for (const auto& q : queries) {
                const auto t0 = Clock::now();
                const std::string answer = op.run(m, q);
                ms.push_back(ms_since(t0));
                if (op.name != std::string("/debug/recall")) h ^= fnv(answer) + ms.size();
            }
            double total = 0;
            for (double t : ms) total += t;
            std::sort(ms.begin(), ms.end());
            std::printf("%-22s short x%d  p50 %8.3f ms  p99 %8.3f ms  %8.1f/s  answers %016llx\n", op.name, n,
                        ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], 1000.0 * n / total,
                        static_cast<unsigned long long>(h));
        }
    } else {
        // A size written dN is a query of N bytes of distinct words.
        std::vector<std::pair<size_t, bool>> sizes;
        for (int i = 2; i < argc; ++i) {
            const bool distinct = argv[i][0] == 'd';
            sizes.emplace_back(std::strtoull(argv[i] + (distinct ? 1 : 0), nullptr, 10), distinct);
        }
        std::optional<Fts5> fts5;
        if (std::getenv("QV_BENCH_FTS5")) fts5.emplace(dir / "fts5.db", base);
        for (const bool reading : {true, false}) {
            std::vector<Op> ops = reading ? reading_ops() : writing_ops();
            if (fts5 && reading) {
                ops.push_back({"fts5 search", [&](auto&, auto& q) { return fts5->search(q); }});
            } else if (fts5) {
                ops.push_back({"fts5 insert", [&](auto&, auto& q) { return fts5->insert(q); }});
            }
            for (const auto& [bytes, distinct] : sizes) {
                const std::string q = distinct ? distinct_words(bytes) : pasted_log(bytes);
                for (const auto& op : ops) {
                    // QV_BENCH_ONLY=name runs that operation alone (profiles).
                    if (const char* only = std::getenv("QV_BENCH_ONLY"); only && op.name != std::string(only)) continue;
                    // A profile of the process is then mostly that operation.
                    if (const char* repeat = std::getenv("QV_BENCH_REPEAT"); repeat && reading)
                        for (int r = std::atoi(repeat); r > 0; --r) (void)op.run(m, q);
                    const auto t0 = Clock::now();
                    const double cpu0 = cpu_ms();
                    const std::string answer = op.run(m, q);
                    const double ms = ms_since(t0);
                    const double cpu = cpu_ms() - cpu0;
                    // The debug route's answer holds its own latency.
                    const bool timed = op.name == std::string("/debug/recall");
                    std::printf("%-22s %9zu B%s %10.1f ms  cpu %8.1f ms  answer %016llx  %.60s\n", op.name, bytes,
                                distinct ? "d" : " ", ms, cpu,
                                timed ? 0ull : static_cast<unsigned long long>(fnv(answer)),
                                answer.substr(0, answer.find('\n')).c_str());
                    std::fflush(stdout);
                }
            }
        }
    }
    m.reset();
    fs::remove_all(dir);
    return 0;
}
