#include "corelib/hippocampus/load.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "corelib/hippocampus/concept_links.h"
#include "corelib/util/clock.h"

namespace qv::hippocampus {

namespace {

// Sizes the node list before the chunks are read.
constexpr const char* kCountChunks = "SELECT COUNT(*) FROM chunks";
// Every chunk, oldest first.
constexpr const char* kSelectChunks = "SELECT id, text, created_at, q_value FROM chunks ORDER BY created_at ASC";
// Every causal edge, live and invalidated, in event order.
constexpr const char* kSelectCausalEdges =
    "SELECT from_id, to_id, relation, confidence, valid_to, task_tag FROM causal_edges ORDER BY event_time ASC";
// Live facts.
constexpr const char* kSelectLiveFacts =
    "SELECT id, key, value, scope, confidence FROM agent_facts WHERE valid_to IS NULL";
// Whether the pattern-edge table exists.
constexpr const char* kHasMetaTable =
    "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='meta_causal_edges'";
// Live pattern edges.
constexpr const char* kSelectLiveMetaEdges =
    "SELECT from_id, to_id, confidence FROM meta_causal_edges WHERE valid_to IS NULL";
// Whether the co-occurrence table exists.
constexpr const char* kHasCooccurrenceTable =
    "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='cooccurrence_edges'";
// Every co-occurrence edge.
constexpr const char* kSelectCooccurrence = "SELECT from_id, to_id, weight FROM cooccurrence_edges";

struct LoadState {
    std::vector<NodeInput> nodes;
    std::vector<EdgeInput> edges;
    std::unordered_map<std::string, size_t> positions;
    std::vector<size_t> fact_positions;

    size_t append(NodeInput node) {
        size_t pos = nodes.size();
        positions[node.id] = pos;
        nodes.push_back(std::move(node));
        return pos;
    }
    NodeInput* node(const std::string& id) {
        auto it = positions.find(id);
        return it == positions.end() ? nullptr : &nodes[it->second];
    }
};

Status load_chunks(sqlite::Connection& conn, LoadState& st) {
    QV_TRY(count, conn.query_int64(kCountChunks));
    st.nodes.reserve(static_cast<size_t>(std::max<int64_t>(count, 0)));
    st.positions.reserve(static_cast<size_t>(std::max<int64_t>(count, 0)));
    QV_TRY(stmt, conn.prepare(kSelectChunks));
    while (true) {
        QV_TRY(row, stmt.step());
        if (!row) break;
        QV_TRY(id, stmt.get_text(0));
        QV_TRY(text, stmt.get_text(1));
        QV_TRY(created, stmt.get_int64(2));
        QV_TRY(q, stmt.get_double(3));
        NodeInput n;
        n.id = std::move(id);
        n.text = std::move(text);
        n.created_at = created;
        n.q_value = static_cast<float>(q);
        st.append(std::move(n));
    }
    return Status::Ok();
}

Status load_causal_edges(sqlite::Connection& conn, LoadState& st) {
    QV_TRY(stmt, conn.prepare(kSelectCausalEdges));
    while (true) {
        QV_TRY(row, stmt.step());
        if (!row) break;
        QV_TRY(from, stmt.get_text(0));
        QV_TRY(to, stmt.get_text(1));
        QV_TRY(relation, stmt.get_text(2));
        QV_TRY(confidence, stmt.get_double(3));
        QV_TRY(valid_to, stmt.get_opt_int64(4));
        QV_TRY(tag, stmt.get_opt_text(5));
        const float conf = static_cast<float>(confidence);
        if (!st.positions.empty()) {
            // The earliest tagged edge touching a node decides its tag.
            if (tag) {
                for (const auto* id : {&from, &to}) {
                    if (auto* n = st.node(*id); n && !n->task_tag) n->task_tag = *tag;
                }
            }
            // A decision still at the default q-value takes its first edge's confidence.
            if (auto* n = st.node(from); n && n->q_value == 0.5f) n->q_value = conf;
        }
        st.edges.push_back(
            {std::move(from), std::move(to), conf, !valid_to.has_value(), edge_kind_from_relation(relation)});
    }
    return Status::Ok();
}

Status load_facts(sqlite::Connection& conn, LoadState& st) {
    QV_TRY(stmt, conn.prepare(kSelectLiveFacts));
    while (true) {
        QV_TRY(row, stmt.step());
        if (!row) break;
        QV_TRY(id, stmt.get_int64(0));
        QV_TRY(key, stmt.get_text(1));
        QV_TRY(value, stmt.get_text(2));
        QV_TRY(scope, stmt.get_text(3));
        QV_TRY(confidence, stmt.get_double(4));
        std::string scope_id = fmt::format("scope:{}", scope);
        if (!st.positions.count(scope_id)) {
            NodeInput s;
            s.id = scope_id;
            s.text = fmt::format("[{} scope]", scope);
            s.scope = scope;
            s.q_value = 0.5f;
            st.append(std::move(s));
        }
        NodeInput f;
        f.id = fmt::format("fact:{}", id);
        f.text = fmt::format("{}: {}", key, value);
        f.task_tag = std::move(key);
        f.scope = std::move(scope);
        f.q_value = static_cast<float>(confidence);
        std::string fact_id = f.id;
        st.fact_positions.push_back(st.append(std::move(f)));
        st.edges.push_back(
            {std::move(scope_id), std::move(fact_id), static_cast<float>(confidence), true, EdgeKind::NoEffect});
    }
    return Status::Ok();
}

// Rows of an optional table whose two ends are both nodes.
Status load_linked_rows(sqlite::Connection& conn, LoadState& st, const char* has_table, const char* select,
                        EdgeKind kind) {
    QV_TRY(count, conn.query_int64(has_table));
    if (count <= 0) return Status::Ok();
    QV_TRY(stmt, conn.prepare(select));
    while (true) {
        QV_TRY(row, stmt.step());
        if (!row) break;
        QV_TRY(from, stmt.get_text(0));
        QV_TRY(to, stmt.get_text(1));
        QV_TRY(weight, stmt.get_double(2));
        if (!st.positions.count(from) || !st.positions.count(to)) continue;
        st.edges.push_back({std::move(from), std::move(to), static_cast<float>(weight), true, kind});
    }
    return Status::Ok();
}

}  // namespace

Result<LoadedGraph> load_graph(sqlite::Connection& conn) {
    QV_TRY(tx, sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Deferred));
    const int64_t build_time = clock::now_secs();
    LoadState st;
    QV_CHECK(load_chunks(conn, st));
    QV_CHECK(load_causal_edges(conn, st));
    QV_CHECK(load_facts(conn, st));
    QV_CHECK(load_linked_rows(conn, st, kHasMetaTable, kSelectLiveMetaEdges, EdgeKind::Meta));
    QV_CHECK(load_linked_rows(conn, st, kHasCooccurrenceTable, kSelectCooccurrence, EdgeKind::CoOccurrence));

    // One term index serves the concept links and the graph.
    TermIndex terms = build_term_index(st.nodes);
    auto links = index_node_terms(st.nodes, terms, st.fact_positions);
    st.edges.insert(st.edges.end(), std::make_move_iterator(links.begin()), std::make_move_iterator(links.end()));
    st.positions = {};  // the graph builds its own id map
    LoadedGraph out{assemble_graph(std::move(st.nodes), st.edges, std::move(terms)), build_time};
    QV_CHECK(tx.commit());
    return out;
}

Result<HippocampusGraph> load_graph_from_store(const store::CausalStore& store) {
    QV_TRY(conn, store.conn());
    QV_TRY(loaded, load_graph(conn.conn()));
    return std::move(loaded.graph);
}

}  // namespace qv::hippocampus
