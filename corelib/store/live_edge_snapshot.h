// The live edges of a store read once and held for a pass whose steps each
// need them all (the consolidation cycle): handed out again while nothing
// has been committed to the database since the read, read anew otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "corelib/store/db_mark.h"
#include "corelib/store/edges.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::store {

class LiveEdgeSnapshot {
public:
    explicit LiveEdgeSnapshot(const CausalStore& store) : store_(store) {}

    const CausalStore& store() const { return store_; }

    // Every live edge in ascending id, as live_edges reads them. The held
    // copy is given while the reading connection's data_version and the
    // pool's write epoch are unchanged (no commit by anyone since); any
    // commit, a pool connection's or another process's, makes a new read.
    // Error: the read's.
    Result<std::shared_ptr<const std::vector<CausalEdge>>> edges();

    // The held copy while edges() would hand it out, else null; never reads
    // the rows (for a step that has a cheaper way than a new read). Error:
    // the mark's read.
    Result<std::shared_ptr<const std::vector<CausalEdge>>> held_edges();

    // Runs `write`, a write of the caller's that changes no causal edge row
    // (q-values of chunks, pattern edges), and keeps the held copy across it
    // when nothing else was committed meanwhile: the reading connection saw
    // no other connection's commit. Only for a single-threaded pass: a
    // commit another thread makes on that same connection in the meantime
    // would be taken for the caller's. Returns what `write` returns.
    Status keep_across(const std::function<Status()>& write);

private:
    using Mark = DbMark;
    // The mark of the connection the pool hands out now. Error: the pool's
    // or the pragma's.
    Result<Mark> current_mark() const;

    const CausalStore& store_;
    std::shared_ptr<const std::vector<CausalEdge>> held_;
    Mark mark_;
};

}  // namespace qv::store
