// What one commit changes of the rows a graph is built from, told to the
// copies held against the store's witness (memory/graph_cache.h) so that
// they follow the commit into the graph a load of the new state gives,
// rather than load it again. Read inside the writing transaction, after its
// writes, so every position is the one a load of the new state reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/sqlite/sqlite.h"
#include "corelib/store/graph_rows.h"
#include "corelib/store/state_witness.h"
#include "corelib/util/result.h"

namespace qv::store {

// A chunk the commit inserted (its rowid above every other chunk's, so a
// load lays it after every chunk of equal or earlier time).
struct AddedChunk {
    std::string id;
    std::string text;
    int64_t created_at = 0;
    double q_value = 0.5;
};

// What stays live around a causal edge's two chunks once it is retired.
struct LiveAround {
    struct Edge {
        std::string relation;
        double confidence = 0.0;
    };
    std::vector<Edge> between;  // live edges from the same decision to the same outcome, oldest first
    bool from_live = true;      // the decision chunk still has a live edge (either direction)
    bool to_live = true;        // the outcome chunk still has a live edge (either direction)
};

// A causal edge the commit inserted or retired, and where a load lays it.
struct ChangedEdge {
    int64_t id = 0;
    std::string from_id;
    std::string to_id;
    std::string relation;
    double confidence = 0.0;
    std::optional<std::string> task_tag;
    // The causal edges of from_id a load lays before it (event order, ends
    // both chunks).
    size_t position = 0;
    bool retired = false;  // valid_to set by the commit; else inserted, live and last in event order
    // An inserted edge's end texts (nullopt: no chunk row, or not text): a
    // copy that held none of an end's edges (all retired, say) needs it.
    std::optional<std::string> from_text;
    std::optional<std::string> to_text;
    int64_t event_time = 0;
    // A retired edge's: the live edges from from_id to to_id once the
    // commit is in, oldest first (whether the ends stay live is in `ends`).
    std::vector<LiveAround::Edge> between;
};

// A pattern edge the commit retired, as a load laid it while it was live:
// the `nth` (from 0) of the live pattern edges from from_id to to_id in id
// order, its confidence the weight.
struct RetiredLink {
    std::string from_id;
    std::string to_id;
    double weight = 0.0;
    size_t nth = 0;
};

// A chunk an edge of the change touches, after the commit.
struct ChunkEdges {
    std::string id;
    bool has_edge = false;       // any causal edge names it
    bool has_live_edge = false;  // a live one does
};

// A live fact whose confidence the commit changed, as a load reads it.
struct ChangedFact {
    int64_t id = 0;
    double confidence = 0.0;
};

struct GraphChange {
    // False: the commit changed the rows in a way no follower lays (the
    // held copies are dropped).
    bool followable = true;
    std::vector<AddedChunk> chunks;  // in insertion order
    std::vector<ChangedEdge> edges;  // in the order the commit made them
    std::vector<ChunkEdges> ends;    // each chunk of `edges` once
    // Live facts the commit inserted, as a load reads them, in id order,
    // each above every other live fact's id (a load lays them last).
    std::vector<GraphFact> facts;
    std::vector<ChangedFact> fact_confidences;
    std::vector<RetiredLink> meta_links;  // pattern edges retired
    std::vector<int64_t> retired_facts;   // live facts retired, in id order
};

// Told, under the witness's chain lock, of a commit it followed.
using GraphChangeFollower =
    std::function<void(const WitnessMark& before, const WitnessMark& after, const GraphChange& change)>;

// Adds the chunk `id` just inserted on `conn` (q-value at its default); one
// whose rowid is not above every other chunk's makes the change
// unfollowable. Error: the read's.
Status note_added_chunk(sqlite::Connection& conn, GraphChange& change, std::string id, std::string_view text,
                        int64_t created_at);
// What a fact upsert found before it wrote: no row, a retired one, or a
// live one as a load reads it.
struct FactBefore {
    bool existed = false;
    std::optional<GraphFact> live;
    bool readable = true;  // false: a live row a load could not read
};
// Reads the fact of (key, value, scope) on `conn` before an upsert of it.
// Error: the read's.
Result<FactBefore> read_fact_before(sqlite::Connection& conn, std::string_view key, std::string_view value,
                                    std::string_view scope);
// Notes the fact `id` just upserted on `conn`, `before` as read_fact_before
// found it: a new fact (unfollowable unless its id is above every other live
// fact's), a live fact's new confidence; one brought back to life makes the
// change unfollowable (a load lays it among the others). Error: the read's.
Status note_upserted_fact(sqlite::Connection& conn, GraphChange& change, const FactBefore& before, int64_t id);
// Adds the edge `edge_id`, just inserted (live) or retired, read on `conn`
// inside the writing transaction; an edge a load would not lay last in
// event order (inserted) or whose row is gone makes the change unfollowable.
// Error: the read's.
Status note_changed_edge(sqlite::Connection& conn, GraphChange& change, int64_t edge_id, bool retired);
// Adds the pattern edge `id`, just retired on `conn` inside the writing
// transaction; one whose row is gone or unreadable makes the change
// unfollowable. Error: the read's.
Status note_retired_meta_edge(sqlite::Connection& conn, GraphChange& change, int64_t id);
// The live edges from `from_id` to `to_id` on `conn`, oldest first. Error:
// the database's.
Result<std::vector<LiveAround::Edge>> live_between(sqlite::Connection& conn, std::string_view from_id,
                                                   std::string_view to_id);
// Reads the ends of every edge noted, and what stays live between the ends
// of each one retired (call it last). Error: the read's.
Status note_edge_ends(sqlite::Connection& conn, GraphChange& change);

}  // namespace qv::store
