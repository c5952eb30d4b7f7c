#include "corelib/memory/write_probe.h"

#include <algorithm>

#include "corelib/memory/graph_patches.h"
#include "corelib/memory/memory.h"
#include "corelib/util/clock.h"
#include "corelib/util/log.h"

namespace qv::memory {

namespace {

constexpr std::string_view kTarget = "quorvel_core::memory";

constexpr const char* kDataVersion = "PRAGMA data_version";
constexpr const char* kMaxEdgeId = "SELECT COALESCE(MAX(id), 0) FROM causal_edges";
constexpr const char* kMaxFactId = "SELECT COALESCE(MAX(id), 0) FROM agent_facts";
// Appended to EDGE_SELECT: live edges above the mark.
constexpr const char* kNewEdgesWhere = " WHERE ce.id > ?1 AND ce.valid_to IS NULL ORDER BY ce.id";
// Edges retired inside the window (the relation tells parallel edges apart).
constexpr const char* kRetiredEdges = "SELECT from_id, to_id, relation FROM causal_edges WHERE valid_to >= ?1";
constexpr const char* kNewFacts =
    "SELECT id, key, value, scope, source, confidence, created_at, updated_at FROM agent_facts "
    "WHERE id > ?1 AND valid_to IS NULL ORDER BY id";
constexpr const char* kRetiredFacts = "SELECT id FROM agent_facts WHERE valid_to >= ?1";

const std::string& new_edges_sql() {
    static const std::string sql = std::string(store::EDGE_SELECT) + kNewEdgesWhere;
    return sql;
}

Result<sqlite::Connection> open_probe_connection(const store::CausalStore& store) {
    const auto& path = store.pool()->path();
    if (!path) return Error("in-memory store has no file");
    QV_TRY(conn,
           sqlite::Connection::open(path->string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI));
    sqlite3_extended_result_codes(conn.raw(), 1);
    QV_CHECK(conn.busy_timeout(store::BUSY_TIMEOUT_MS));
    return conn;
}

}  // namespace

Result<int64_t> read_data_version(sqlite::Connection& conn) { return conn.query_int64(kDataVersion); }

Result<WriteDelta> read_bypass_delta(const store::CausalStore& store, int64_t window_start, int64_t max_edge_id,
                                     int64_t max_fact_id) {
    QV_TRY(pooled, store.conn());
    auto& conn = pooled.conn();
    WriteDelta d;
    d.read_at = clock::now_secs();
    QV_TRY(max_edge, conn.query_int64(kMaxEdgeId));
    QV_TRY(max_fact, conn.query_int64(kMaxFactId));
    d.max_edge_id = max_edge;
    d.max_fact_id = max_fact;
    {
        QV_TRY(stmt, conn.prepare(new_edges_sql()));
        QV_CHECK(stmt.bind(1, max_edge_id));
        QV_TRY(edges, store::CausalEdge::collect_rows(stmt));
        d.edges = std::move(edges);
    }
    {
        QV_TRY(stmt, conn.prepare(kRetiredEdges));
        QV_CHECK(stmt.bind(1, window_start));
        while (true) {
            QV_TRY(row, stmt.step());
            if (!row) break;
            QV_TRY(from, stmt.get_text(0));
            QV_TRY(to, stmt.get_text(1));
            QV_TRY(relation, stmt.get_opt_text(2));
            d.retired_edges.push_back({std::move(from), std::move(to), std::move(relation)});
        }
    }
    {
        QV_TRY(stmt, conn.prepare(kNewFacts));
        QV_CHECK(stmt.bind(1, max_fact_id));
        QV_TRY(facts, store::AgentFact::collect_rows(stmt));
        d.facts = std::move(facts);
    }
    {
        QV_TRY(stmt, conn.prepare(kRetiredFacts));
        QV_CHECK(stmt.bind(1, window_start));
        while (true) {
            QV_TRY(row, stmt.step());
            if (!row) break;
            QV_TRY(id, stmt.get_int64(0));
            d.retired_facts.push_back(id);
        }
    }
    return d;
}

bool Memory::has_write_probe() {
    std::lock_guard<std::mutex> lock(probe_mu_);
    return probe_ != nullptr;
}

void Memory::probe_bypass_writes() {
    // Phase 1: create the probe (file stores only); the value read here is
    // the baseline, so the creating call finds no delta of earlier writes.
    {
        std::lock_guard<std::mutex> lock(probe_mu_);
        if (!probe_ && !store_.in_memory()) {
            auto conn = open_probe_connection(store_);
            if (!conn.ok()) {
                log::warn(kTarget, "bypass-write probe unavailable; graph will only refresh on rebuild",
                          {{"error", conn.error().to_string()}, {"server", server_}});
            } else {
                int64_t max_edge = 0, max_fact = 0;
                if (auto pooled = store_.conn(); pooled.ok()) {
                    auto e = pooled->conn().query_int64(kMaxEdgeId);
                    auto f = pooled->conn().query_int64(kMaxFactId);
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

    // Phase 2: the check.
    ensure_graph();
    if (!graph_installed()) return;
    auto rebuild = try_rebuild_lock();
    if (!rebuild.owns_lock()) return;
    std::lock_guard<std::mutex> lock(probe_mu_);
    if (!probe_) return;
    auto version = read_data_version(probe_->connection);
    if (!version.ok() || *version == probe_->data_version) return;
    const int64_t window_start = std::max(probe_->since, last_build_at.load());
    auto delta = read_bypass_delta(store_, window_start, probe_->max_edge_id, probe_->max_fact_id);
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
