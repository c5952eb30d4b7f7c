// The bypass-write probe: a dedicated connection watching SQLite's
// data_version, so that commits by other connections or processes reach the
// live graph as deltas between full builds. No probe exists for an
// in-memory store. Memory::probe_bypass_writes (write_probe.cpp) runs it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corelib/sqlite/commit_feed.h"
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

// How the probe's deltas were read so far (tests, benchmarks).
struct ProbeCounts {
    uint64_t from_feed = 0;  // laid from the commits' descriptions in the feed
    uint64_t read_back = 0;  // read from the store's rows
};

// A committed state a look or a build read, where the next look follows the
// feed from: an exact one, or that of a file whose log was not begun (every
// file opened when no process had it open), which is known only with the
// place of the feed taken before it was read (sqlite::feed_chain_after).
struct ProbeState {
    sqlite::StateId state;
    std::optional<sqlite::FeedPlace> place;  // set when `state` is not exact
    bool operator==(const ProbeState&) const = default;
};
// The state the read transaction open on `conn` reads, with `place` (taken
// before that transaction read anything) when it is not exact; nullopt when
// it cannot be named.
std::optional<ProbeState> read_probe_state(sqlite::Connection& conn, const std::optional<sqlite::FeedPlace>& place);

// What a whole build of the graph read, in the snapshot it read: where the
// probe's next look starts, so that it lays every commit after the build on
// the new graph and none before it.
struct ProbeBaseline {
    int64_t max_edge_id = 0;
    int64_t max_fact_id = 0;
    int64_t read_at = 0;  // the build's time
    std::optional<ProbeState> state;
};

// State of the check; lives in Memory, used only under its write-probe lock.
struct WriteProbe {
    int64_t data_version = 0;       // last value read on `connection`
    int64_t max_edge_id = 0;        // highest causal_edges.id covered
    int64_t max_fact_id = 0;        // highest agent_facts.id covered
    int64_t since = 0;              // read time of the last delta; 0 at creation
    sqlite::Connection connection;  // only ever runs "PRAGMA data_version"
    QuietMark quiet;                // of the last delta read
    // The committed state the last delta was read at; nullopt: not known
    // (the next delta is read from the store's rows).
    std::optional<ProbeState> state;
    // Another content found in the file, already told to the rebuild rule.
    std::optional<store::ContentId> replaced_by;
    // A look is due whatever data_version reads: a build moved the marks
    // back to its snapshot, and what came after it is to be laid again.
    bool look_due = false;
    ProbeCounts counts;

    // Starts the next look from what a build read, unless the marks are at
    // that state already.
    void rebase(const ProbeBaseline& built);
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
    // The committed state and the content read; nullopt: not known (or a
    // quiet look, which reads neither).
    std::optional<ProbeState> state;
    std::optional<store::ContentId> content;
    enum class Source { kNone, kFeed, kRows } source = Source::kNone;  // where a look found it
    // Whether a commit since the last look may have changed in place what a
    // graph holds (a q-value, a confidence, a text, a retirement undone),
    // which neither the feed's descriptions nor the rows read tell: one the
    // feed does not describe, or describes as no follower lays it, or any
    // when the feed cannot tell the commits between the two states.
    bool in_place = false;

    bool empty() const { return edges.empty() && retired_edges.empty() && facts.empty() && retired_facts.empty(); }
};

// "PRAGMA data_version" on `conn`. Error: the database's.
Result<int64_t> read_data_version(sqlite::Connection& conn);

// The delta that a read of the store's rows after the commits from `from`
// to `to` would give, laid from their descriptions in the feed: new live
// edges and facts (those retired again left out), and the retired ones with
// what stays live around them once all are in. nullopt where the feed
// cannot tell it: no chain, a commit nobody described, or one described as
// no follower can lay it. `max_edge_id` and `max_fact_id` are the marks to
// raise.
std::optional<WriteDelta> delta_from_feed(sqlite::Connection& conn, const ProbeState& from, const sqlite::StateId& to,
                                          int64_t max_edge_id, int64_t max_fact_id);

// Reads every change since the marks on one pooled connection, unless
// `quiet` is that connection's mark: then the delta is empty (the id marks
// kept). The commits since `from` (the state of the last delta) are laid
// from the feed where it tells them, and read from the rows where it does
// not (the delta is then in_place). `quiet` becomes the mark read. Error:
// the first failure met (nothing partial).
Result<WriteDelta> read_bypass_delta(const store::CausalStore& store, int64_t window_start, int64_t max_edge_id,
                                     int64_t max_fact_id, const std::optional<ProbeState>& from, QuietMark& quiet);

// Test seam, process-wide: every delta from now on is read from the rows,
// as when the feed cannot tell (false restores the feed).
void set_probe_reads_rows_for_tests(bool rows_only);

}  // namespace qv::memory
