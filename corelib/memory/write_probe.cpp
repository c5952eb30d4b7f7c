#include "corelib/memory/write_probe.h"

#include <algorithm>

#include "corelib/memory/graph_patches.h"
#include "corelib/memory/memory.h"
#include "corelib/util/clock.h"
#include "corelib/util/log.h"

namespace qv::memory {

namespace {

constexpr std::string_view kTarget = "quorvel_core::memory";

Result<sqlite::Connection> open_probe_connection(const store::CausalStore& store) {
    const auto& path = store.pool()->path();
    if (!path) return Error("in-memory store has no file");
    QV_TRY(name, sqlite::FileName::of(*path));
    QV_TRY(conn, sqlite::Connection::open(name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    sqlite3_extended_result_codes(conn.raw(), 1);
    QV_CHECK(conn.busy_timeout(store::kBusyTimeoutMs));
    return conn;
}

}  // namespace

Result<int64_t> read_data_version(sqlite::Connection& conn) { return store::data_version(conn); }

Result<WriteDelta> read_bypass_delta(const store::CausalStore& store, int64_t window_start, int64_t max_edge_id,
                                     int64_t max_fact_id, QuietMark& quiet) {
    QV_TRY(pooled, store.conn());
    auto& conn = pooled.conn();
    WriteDelta d;
    d.read_at = clock::now_secs();
    // The epoch before data_version: a commit of `conn` itself cannot come
    // between the two, and any other connection's moves data_version.
    const uint64_t epoch = store.pool()->write_epoch();
    QV_TRY(version, store::data_version(conn));
    const QuietMark mark{conn.serial(), version, epoch};
    if (mark == quiet) {
        d.max_edge_id = max_edge_id;
        d.max_fact_id = max_fact_id;
        return d;
    }
    QV_TRY(marks, store::write_marks(conn, window_start));
    d.max_edge_id = marks.max_edge_id;
    d.max_fact_id = marks.max_fact_id;
    // Most changes seen here are a recall's own audit row and access counts:
    // no new id and nothing retired means an empty delta, read in one look.
    if (marks.max_edge_id <= max_edge_id && marks.max_fact_id <= max_fact_id && !marks.retired_since) {
        quiet = mark;
        return d;
    }
    QV_TRY(edges, store::live_edges_after(conn, max_edge_id));
    d.edges = std::move(edges);
    QV_TRY(retired_edges, store::edges_retired_since(conn, window_start));
    d.retired_edges = std::move(retired_edges);
    for (auto& retired : d.retired_edges) {
        QV_TRY(around, store::live_around(conn, retired.from_id, retired.to_id));
        retired.around = std::move(around);
    }
    QV_TRY(facts, store::live_facts_after(conn, max_fact_id));
    d.facts = std::move(facts);
    QV_TRY(retired_facts, store::facts_retired_since(conn, window_start));
    d.retired_facts = std::move(retired_facts);
    quiet = mark;
    return d;
}

bool Memory::has_write_probe() {
    MutexLock lock(probe_mu_);
    return probe_ != nullptr;
}

void Memory::probe_bypass_writes() {
    // A graph taken from the cache is the graph of the state the witness
    // saw when it was taken; that is the state a request answers for, and any
    // other write moves the witness, so the next request's graph is found or
    // loaded for it. No probe is needed (nor its connection).
    if (cache_) {
        if (!prewarm_pending()) ensure_graph();
        return;
    }
    // Phase 1: create the probe (file stores only); the value read here is
    // the baseline, so the creating call finds no delta of earlier writes.
    {
        MutexLock lock(probe_mu_);
        if (!probe_ && !store_.in_memory()) {
            auto conn = open_probe_connection(store_);
            if (!conn.ok()) {
                log::warn(kTarget, "bypass-write probe unavailable; graph will only refresh on rebuild",
                          {{"error", conn.error().to_string()}, {"server", server_}});
            } else {
                int64_t max_edge = 0, max_fact = 0;
                if (auto pooled = store_.conn(); pooled.ok()) {
                    auto e = store::max_edge_id(pooled->conn());
                    auto f = store::max_fact_id(pooled->conn());
                    if (e.ok() && f.ok()) {
                        max_edge = *e;
                        max_fact = *f;
                    }
                }
                auto version = read_data_version(*conn);
                if (!version.ok()) {
                    log::warn(kTarget, "bypass-write probe: data_version unreadable",
                              {{"error", version.error().to_string()}, {"server", server_}});
                } else {
                    auto probe = std::make_unique<WriteProbe>();
                    probe->data_version = *version;
                    probe->max_edge_id = max_edge;
                    probe->max_fact_id = max_fact;
                    probe->since = 0;
                    probe->connection = std::move(conn).value();
                    probe_ = std::move(probe);
                }
            }
        }
    }

    // Phase 2: the check. While the prewarm thread is on its way the recall
    // answers without a graph rather than build one itself.
    if (!prewarm_pending()) ensure_graph();
    if (!graph_installed()) return;
    auto rebuild = try_rebuild_lock();
    if (!rebuild.owns_lock()) return;
    MutexLock lock(probe_mu_);
    if (!probe_) return;
    auto version = read_data_version(probe_->connection);
    if (!version.ok() || *version == probe_->data_version) return;
    const int64_t window_start = std::max(probe_->since, last_build_at_.load());
    auto delta = read_bypass_delta(store_, window_start, probe_->max_edge_id, probe_->max_fact_id, probe_->quiet);
    if (!delta.ok()) {
        log::warn(kTarget, "bypass-write delta read failed",
                  {{"error", delta.error().to_string()}, {"server", server_}});
        return;
    }
    probe_->data_version = *version;
    probe_->since = delta->read_at;
    probe_->max_edge_id = delta->max_edge_id;
    probe_->max_fact_id = delta->max_fact_id;
    if (delta->empty()) return;
    log::debug(kTarget, "bypass-write delta applied",
               {{"server", server_},
                {"edges", static_cast<uint64_t>(delta->edges.size())},
                {"retired_edges", static_cast<uint64_t>(delta->retired_edges.size())},
                {"facts", static_cast<uint64_t>(delta->facts.size())},
                {"retired_facts", static_cast<uint64_t>(delta->retired_facts.size())}});
    hippocampus::apply_write_delta(*this, *delta);
}

}  // namespace qv::memory
