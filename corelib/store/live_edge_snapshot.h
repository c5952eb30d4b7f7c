// The live edges of a store read once and held for a pass whose steps each
// need them all (the consolidation cycle): handed out again while nothing
// has been committed to the database since the read but the pass's own
// writes, which the pass applies to the copy, read anew otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "corelib/store/db_mark.h"
#include "corelib/store/edges.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::store {

class LiveEdgeSnapshot {
public:
    explicit LiveEdgeSnapshot(const CausalStore& store) : store_(store) {}

    // The store it reads, which the pass writes through too.
    const CausalStore& store() const { return store_; }
    // Pins that store to the content the file holds now, for the work `what`
    // (content_guard.h), unless it is pinned already. Error: the pin's read.
    Status pin_content(std::string_view what);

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

    // The held copy while edges() would hand it out and it holds every live
    // edge of the store (no live edge lacks a chunk row: as many rows as
    // live edges), else null; never reads the rows. Error: the mark's or the
    // count's read.
    Result<std::shared_ptr<const std::vector<CausalEdge>>> complete_edges();
    // The same inside the caller's read transaction on `conn` (of this
    // store's pool): the held copy when it stands for the state that
    // transaction reads and holds every live edge of it, else null. Error:
    // the count's or the mark's read.
    Result<std::shared_ptr<const std::vector<CausalEdge>>> complete_edges_under(sqlite::Connection& conn) const;

    // Runs `write`, a write of the caller's that changes no causal edge row
    // (q-values of chunks, pattern edges, bias flags), and keeps the held
    // copy across it when nothing else was committed meanwhile: the reading
    // connection saw no other connection's commit. Only for a
    // single-threaded pass: a commit another thread makes on that same
    // connection in the meantime would be taken for the caller's. Returns
    // what `write` returns.
    Status keep_across(const std::function<Status()>& write);

    // The same for a write that changes live edge rows in a way the caller
    // knows: when the copy is kept, `patch` makes that change to it (to a
    // copy of it while someone still holds the old one), so it stays what
    // live_edges would read. A failed write, or a patch that returns false
    // (a change it cannot make exactly), drops the copy.
    using Patch = std::function<bool(std::vector<CausalEdge>&)>;
    Status keep_across(const std::function<Status()>& write, const Patch& patch);

private:
    using Mark = DbMark;
    // The mark of the connection the pool hands out now. Error: the pool's
    // or the pragma's.
    Result<Mark> current_mark() const;

    CausalStore store_;
    std::shared_ptr<std::vector<CausalEdge>> held_;
    Mark mark_;
};

// Patch helpers. The rows left once the edges of `ids` are retired.
void drop_edge_rows(std::vector<CausalEdge>& rows, std::span<const int64_t> ids);
// What a REAL column gives back for `v` once written (-0.0 comes back as
// 0.0); nullopt for NaN, which it cannot hold.
std::optional<double> stored_real(double v);

}  // namespace qv::store
