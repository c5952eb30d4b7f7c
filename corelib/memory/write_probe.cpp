#include "corelib/memory/write_probe.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <unordered_map>
#include <utility>

#include "corelib/memory/graph_patches.h"
#include "corelib/memory/memory.h"
#include "corelib/store/commit_description.h"
#include "corelib/util/clock.h"
#include "corelib/util/log.h"

namespace qv::memory {

namespace {

constexpr std::string_view kTarget = "quorvel_core::memory";

std::atomic<bool> g_rows_only{false};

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

void set_probe_reads_rows_for_tests(bool rows_only) { g_rows_only.store(rows_only, std::memory_order_relaxed); }

void WriteProbe::rebase(const ProbeBaseline& built) {
    if (state == built.state && max_edge_id == built.max_edge_id && max_fact_id == built.max_fact_id) return;
    max_edge_id = built.max_edge_id;
    max_fact_id = built.max_fact_id;
    since = built.read_at;
    state = built.state;
    quiet = {};
    look_due = true;
}

std::optional<ProbeState> read_probe_state(sqlite::Connection& conn, const std::optional<sqlite::FeedPlace>& place) {
    const auto state = sqlite::snapshot_state(conn);
    if (!state) return std::nullopt;
    if (state->exact()) return ProbeState{*state, std::nullopt};
    if (!place) return std::nullopt;
    return ProbeState{*state, place};
}

std::optional<WriteDelta> delta_from_feed(sqlite::Connection& conn, const ProbeState& from, const sqlite::StateId& to,
                                          int64_t max_edge_id, int64_t max_fact_id) {
    auto chain = from.place ? sqlite::feed_chain_after(conn, *from.place, from.state, to)
                            : sqlite::feed_chain(conn, from.state, to);
    if (!chain) return std::nullopt;
    std::vector<store::GraphChange> changes;
    for (const auto& link : *chain) {
        if (link.kind == sqlite::FeedKind::Restart || link.kind == sqlite::FeedKind::Neutral) continue;
        if (link.kind != sqlite::FeedKind::Described || !link.payload) return std::nullopt;
        auto described = store::decode_description(*link.payload);
        if (!described) return std::nullopt;
        if (!described->change) continue;  // co-occurrence rows only
        if (!described->change->followable) return std::nullopt;
        changes.push_back(std::move(*described->change));
    }

    WriteDelta d;
    d.max_edge_id = max_edge_id;
    d.max_fact_id = max_fact_id;
    std::map<int64_t, store::CausalEdge> added;
    std::map<int64_t, store::AgentFact> facts;
    std::map<int64_t, const store::ChangedEdge*> retired;
    std::vector<int64_t> retired_facts;
    // Per pair of ends that lost an edge: the live edges between them as
    // the last commit read them, and the edges added since.
    std::map<std::pair<std::string, std::string>, std::vector<store::LiveAround::Edge>> between;
    std::unordered_map<std::string, bool> live_end;  // as the last commit naming the chunk left it
    for (const auto& c : changes) {
        for (const auto& e : c.edges) {
            if (e.retired) continue;
            if (!e.from_text || !e.to_text) return std::nullopt;
            store::CausalEdge edge;
            edge.id = e.id;
            edge.from_id = e.from_id;
            edge.from_text = *e.from_text;
            edge.to_id = e.to_id;
            edge.to_text = *e.to_text;
            edge.relation = e.relation;
            edge.confidence = e.confidence;
            edge.task_tag = e.task_tag;
            edge.event_time = e.event_time;
            d.max_edge_id = std::max(d.max_edge_id, e.id);
            // The newest edge between its ends (a commit that also retires
            // one there tells them all below).
            if (auto it = between.find({e.from_id, e.to_id}); it != between.end()) {
                it->second.push_back({e.relation, e.confidence});
            }
            added.emplace(e.id, std::move(edge));
        }
        for (const auto& e : c.edges) {
            if (!e.retired) continue;
            added.erase(e.id);
            retired[e.id] = &e;
            between[{e.from_id, e.to_id}] = e.between;
        }
        for (const auto& end : c.ends) live_end[end.id] = end.has_live_edge;
        for (const auto& f : c.facts) {
            store::AgentFact fact;
            fact.id = f.id;
            fact.key = f.key;
            fact.value = f.value;
            fact.scope = f.scope;
            fact.confidence = f.confidence;
            d.max_fact_id = std::max(d.max_fact_id, f.id);
            facts[f.id] = std::move(fact);
        }
        for (const auto& f : c.fact_confidences) {
            if (auto it = facts.find(f.id); it != facts.end()) it->second.confidence = f.confidence;
        }
        for (int64_t id : c.retired_facts) {
            facts.erase(id);
            retired_facts.push_back(id);
        }
    }
    for (auto& [id, edge] : added) d.edges.push_back(std::move(edge));
    for (const auto& [id, e] : retired) {
        RetiredEdge r;
        r.from_id = e->from_id;
        r.to_id = e->to_id;
        r.relation = e->relation;
        r.around.between = between[{e->from_id, e->to_id}];
        // Every chunk of a described edge is among its commit's ends; one
        // that is not is taken as live (kept in recall).
        auto live = [&](const std::string& id) {
            const auto it = live_end.find(id);
            return it == live_end.end() || it->second;
        };
        r.around.from_live = live(e->from_id);
        r.around.to_live = live(e->to_id);
        d.retired_edges.push_back(std::move(r));
    }
    for (auto& [id, fact] : facts) d.facts.push_back(std::move(fact));
    std::sort(retired_facts.begin(), retired_facts.end());
    d.retired_facts = std::move(retired_facts);
    return d;
}

Result<WriteDelta> read_bypass_delta(const store::CausalStore& store, int64_t window_start, int64_t max_edge_id,
                                     int64_t max_fact_id, const std::optional<ProbeState>& from, QuietMark& quiet) {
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
    // The content, the state named and whatever is read of the rows come
    // from one snapshot, which the content's read begins.
    const auto place = sqlite::feed_place(conn);
    QV_TRY(snapshot, sqlite::Transaction::savepoint(conn));
    QV_TRY(content, store::read_content_id(conn));
    d.content = content;
    d.state = read_probe_state(conn, place);
    std::optional<WriteDelta> laid;
    if (from && d.state) laid = delta_from_feed(conn, *from, d.state->state, max_edge_id, max_fact_id);
    if (laid && !g_rows_only.load(std::memory_order_relaxed)) {
        laid->read_at = d.read_at;
        laid->state = d.state;
        laid->content = d.content;
        laid->source = WriteDelta::Source::kFeed;
        QV_CHECK(snapshot.commit());
        quiet = mark;
        return std::move(*laid);
    }
    // Where the feed cannot lay the commits, the rows tell what they added
    // and retired, not what they changed in place.
    d.in_place = !laid;
    d.source = WriteDelta::Source::kRows;
    QV_TRY(marks, store::write_marks(conn, window_start));
    d.max_edge_id = marks.max_edge_id;
    d.max_fact_id = marks.max_fact_id;
    // Most changes seen here are a recall's own audit row and access counts:
    // no new id and nothing retired means an empty delta, read in one look.
    if (marks.max_edge_id <= max_edge_id && marks.max_fact_id <= max_fact_id && !marks.retired_since) {
        QV_CHECK(snapshot.commit());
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
    QV_CHECK(snapshot.commit());
    quiet = mark;
    return d;
}

bool Memory::has_write_probe() {
    MutexLock lock(probe_mu_);
    return probe_ != nullptr;
}

ProbeCounts Memory::probe_counts() {
    MutexLock lock(probe_mu_);
    return probe_ ? probe_->counts : ProbeCounts{};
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
                std::optional<ProbeState> state;
                if (auto pooled = store_.conn(); pooled.ok()) {
                    // The marks and the state they were read at, from one snapshot.
                    const auto place = sqlite::feed_place(pooled->conn());
                    auto snapshot = sqlite::Transaction::savepoint(pooled->conn());
                    auto e = store::max_edge_id(pooled->conn());
                    auto f = store::max_fact_id(pooled->conn());
                    if (e.ok() && f.ok()) {
                        max_edge = *e;
                        max_fact = *f;
                        if (snapshot.ok()) state = read_probe_state(pooled->conn(), place);
                    }
                    if (snapshot.ok()) (void)snapshot->commit();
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
                    probe->state = state;
                    // A graph built before the probe (the prewarm's) misses
                    // what was committed since its snapshot.
                    if (built_from_) probe->rebase(*built_from_);
                    probe_ = std::move(probe);
                }
            }
        }
    }

    // Phase 2: the check. While the prewarm thread is on its way the recall
    // answers without a graph rather than build one itself.
    if (!prewarm_pending()) ensure_graph();
    if (!graph_installed()) return;
    // A build asked for by an earlier look, held back while a run of
    // in-place commits went on.
    start_refresh_if_due();
    auto rebuild = try_rebuild_lock();
    if (!rebuild.owns_lock()) return;
    MutexLock lock(probe_mu_);
    if (!probe_) return;
    auto version = read_data_version(probe_->connection);
    if (!version.ok() || (*version == probe_->data_version && !probe_->look_due)) return;
    probe_->look_due = false;
    const int64_t window_start = std::max(probe_->since, last_build_at_.load());
    auto delta =
        read_bypass_delta(store_, window_start, probe_->max_edge_id, probe_->max_fact_id, probe_->state, probe_->quiet);
    if (!delta.ok()) {
        log::warn(kTarget, "bypass-write delta read failed",
                  {{"error", delta.error().to_string()}, {"server", server_}});
        return;
    }
    probe_->data_version = *version;
    probe_->since = delta->read_at;
    probe_->max_edge_id = delta->max_edge_id;
    probe_->max_fact_id = delta->max_fact_id;
    if (delta->source != WriteDelta::Source::kNone) probe_->state = delta->state;
    if (delta->source == WriteDelta::Source::kFeed) ++probe_->counts.from_feed;
    if (delta->source == WriteDelta::Source::kRows) ++probe_->counts.read_back;
    // Another content put in the file (a checkout, a restore) is no change a
    // patch can lay: what it took out would stay in the graph for good. The
    // freshness rule builds the graph of the content now instead, at this
    // recall, and again at the next while a patch keeps discarding builds.
    if (const auto built = graph_content(); built && delta->content && !(*delta->content == *built)) {
        if (probe_->replaced_by != delta->content) {
            probe_->replaced_by = delta->content;
            add_pending_writes(kRebuildPendingWrites + 1);
            log::debug(kTarget, "another content in the file; graph to be built again", {{"server", server_}});
        }
        return;
    }
    if (delta->in_place) {
        // What the rows cannot tell reaches the graph with a whole build,
        // beside the searches, which answer from this graph meanwhile.
        refresh_due_.store(true);
        start_refresh_locked();
    }
    if (delta->empty()) return;
    log::debug(kTarget, "bypass-write delta applied",
               {{"server", server_},
                {"edges", static_cast<uint64_t>(delta->edges.size())},
                {"retired_edges", static_cast<uint64_t>(delta->retired_edges.size())},
                {"facts", static_cast<uint64_t>(delta->facts.size())},
                {"retired_facts", static_cast<uint64_t>(delta->retired_facts.size())},
                {"feed", delta->source == WriteDelta::Source::kFeed}});
    hippocampus::apply_write_delta(*this, *delta);
}

}  // namespace qv::memory
