// The bypass-write probe: a dedicated connection watching SQLite's
// data_version, so that commits by other connections or processes reach the
// live graph as deltas between full builds. No probe exists for an
// in-memory store. Memory::probe_bypass_writes (write_probe.cpp) runs it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corelib/sqlite/sqlite.h"
#include "corelib/store/edges.h"
#include "corelib/store/facts.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::memory {

// A pool connection's data_version and the pool's write epoch, read before a
// delta: while both are unchanged on the same connection, nothing but recall
// bookkeeping (access counts, audit rows) has been committed since, which no
// delta holds.
struct QuietMark {
    uint64_t connection = 0;  // sqlite::Connection::serial; 0 = none yet
    int64_t data_version = 0;
    uint64_t write_epoch = 0;
    bool operator==(const QuietMark&) const = default;
};

// State of the check; lives in Memory, used only under its write-probe lock.
struct WriteProbe {
    int64_t data_version = 0;       // last value read on `connection`
    int64_t max_edge_id = 0;        // highest causal_edges.id covered
    int64_t max_fact_id = 0;        // highest agent_facts.id covered
    int64_t since = 0;              // read time of the last delta; 0 at creation
    sqlite::Connection connection;  // only ever runs "PRAGMA data_version"
    QuietMark quiet;                // of the last delta read
};

// The two ends (and relation) of an edge retired inside the delta window,
// with what stays live around them.
using RetiredEdge = store::RetiredEdge;

// Writes found since the probe's last look.
struct WriteDelta {
    std::vector<store::CausalEdge> edges;    // live, id above the mark, ascending
    std::vector<RetiredEdge> retired_edges;  // valid_to at or after the window start
    std::vector<store::AgentFact> facts;     // live, id above the mark, ascending
    std::vector<int64_t> retired_facts;      // valid_to at or after the window start
    int64_t read_at = 0;                     // taken before the first query
    int64_t max_edge_id = 0;
    int64_t max_fact_id = 0;

    bool empty() const { return edges.empty() && retired_edges.empty() && facts.empty() && retired_facts.empty(); }
};

// "PRAGMA data_version" on `conn`. Error: the database's.
Result<int64_t> read_data_version(sqlite::Connection& conn);

// Reads every change since the marks on one pooled connection, unless
// `quiet` is that connection's mark: then the delta is empty (the id marks
// kept). `quiet` becomes the mark read. Error: the first failure met
// (nothing partial).
Result<WriteDelta> read_bypass_delta(const store::CausalStore& store, int64_t window_start, int64_t max_edge_id,
                                     int64_t max_fact_id, QuietMark& quiet);

}  // namespace qv::memory
