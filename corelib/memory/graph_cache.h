// The hippocampus graph of one database file, shared read-only by every
// Memory that sees the state it was built for (the open HTTP mode's
// Memories, one per request), so that a request does not build the whole
// graph again. It is held against the store's witness (state_witness.h): a
// graph answers only for the mark it was built under, and follows this
// process's co-occurrence flushes into the graph a fresh build gives for the
// new state: weights patched in place, a new link put where a build lays it
// (after the node's other links, before its concept links; reverse rows
// laid out again). Anything else (any other write, another process) drops it.
//
// One graph at most. Its lock is a leaf, taken under the witness's chain
// lock when a flush is followed; no SQL runs under it.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "corelib/hippocampus/graph.h"
#include "corelib/store/cooccurrence.h"
#include "corelib/store/state_witness.h"
#include "corelib/util/mutex.h"

namespace qv::memory {

class GraphCache {
public:
    // The graph held for `mark`, or null.
    std::shared_ptr<const hippocampus::HippocampusGraph> find(const store::WitnessMark& mark) LOCKS_EXCLUDED(mu_);
    // Holds `graph` as the graph of `mark`, in place of what was held.
    void offer(const store::WitnessMark& mark, std::shared_ptr<hippocampus::HippocampusGraph> graph)
        LOCKS_EXCLUDED(mu_);
    // Follows a co-occurrence flush from `before` to `after` (a
    // store::CooccurrenceFollower): the held graph of `before` becomes the
    // graph of `after` with the rows' weights and new links, copied first
    // while another holder has it; dropped when a row is not where a build
    // would read it or nothing is held for `before`.
    void follow_cooccurrence(const store::WitnessMark& before, const store::WitnessMark& after,
                             const std::vector<store::CooccurrenceRow>& rows) LOCKS_EXCLUDED(mu_);

    // Whether a graph is held, and its mark (tests).
    std::optional<store::WitnessMark> held_mark() LOCKS_EXCLUDED(mu_);

private:
    Mutex mu_;
    std::optional<store::WitnessMark> mark_ GUARDED_BY(mu_);
    std::shared_ptr<hippocampus::HippocampusGraph> graph_ GUARDED_BY(mu_);  // set exactly with mark_
};

}  // namespace qv::memory
