// Where the keyword index's reads of a file memory spend their time, on a
// copy of a store built by benches/fts5_side_by_side.py (or any memory):
//   whole DB [ROUNDS]: the read of the whole index beside the searches, as a
//     process does at its open or where nothing else can tell what changed,
//     ROUNDS times; per round its wall time.
//   leaves DB [ROUNDS]: the reading of every leaf of the chunk and edge
//     tables (the rows' leaves, hashed) against those of a first read, which
//     tells what commits changed where the log cannot; per round after the
//     first its wall time.
// It writes one row first (a creation time moved by a second), so that the
// log is begun.
// Each mode prints one JSON line with p50 and max in ms; run it under
// `perf record` for the functions.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "corelib/sqlite/commit_feed.h"
#include "corelib/store/keyword_index.h"
#include "corelib/store/store.h"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void print(const char* mode, std::vector<double> ms, size_t items) {
    std::sort(ms.begin(), ms.end());
    std::printf("{\"mode\": \"%s\", \"rounds\": %zu, \"p50_ms\": %.1f, \"max_ms\": %.1f, \"items\": %zu}\n", mode,
                ms.size(), ms[ms.size() / 2], ms.back(), items);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s whole|leaves DB [ROUNDS]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    auto conn = store::open_connection(argv[2]);
    if (!conn.ok()) {
        std::fprintf(stderr, "%s\n", conn.error().to_string().c_str());
        return 1;
    }
    // A state is exact once a writer began the log: one write (a row's
    // creation time one second later; a value set to itself writes no page).
    if (auto st =
            conn->exec("UPDATE chunks SET created_at = created_at + 1 WHERE rowid = (SELECT min(rowid) FROM chunks)");
        !st.ok()) {
        std::fprintf(stderr, "%s\n", st.error().to_string().c_str());
        return 1;
    }
    std::vector<double> ms;
    size_t items = 0;
    for (int r = 0; r < rounds; ++r) {
        auto tx = sqlite::Transaction::begin(*conn);
        if (!tx.ok()) return 1;
        (void)conn->query_int64_cached("SELECT count(*) FROM sqlite_schema");
        const auto t0 = Clock::now();
        if (mode == "whole") {
            auto index = store::EdgeKeywordIndex::read(*conn);
            ms.push_back(ms_since(t0));
            items = index ? index->size() : 0;
        } else {
            auto state = sqlite::snapshot_state(*conn);
            if (!state) {
                std::fprintf(stderr, "no state: the file must be opened through the system's VFS\n");
                return 1;
            }
            // Against the leaves of the state itself, as a catch-up finds most.
            static std::shared_ptr<const store::KeywordLeaves> kept;
            auto read = store::EdgeKeywordIndex::read_leaves(*conn, *state, kept.get());
            if (kept || rounds == 1) ms.push_back(ms_since(t0));
            if (read.ok() && *read && !kept) kept = (*read)->first;
            if (!read.ok() || !*read) {
                std::fprintf(stderr, "the leaves could not be read: %s\n",
                             read.ok() ? "the pages are no table b-tree" : read.error().to_string().c_str());
                return 1;
            }
            items = (*read)->first->chunks.size() + (*read)->first->edges.size();
        }
    }
    print(mode.c_str(), ms, items);
    return 0;
}
