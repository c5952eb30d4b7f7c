#include "corelib/hippocampus/load.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <limits>

#include "corelib/hippocampus/concept_links.h"
#include "corelib/store/graph_rows.h"
#include "corelib/util/clock.h"

namespace qv::hippocampus {

namespace {

constexpr uint32_t kUnresolved = std::numeric_limits<uint32_t>::max();

// Builds the graph in place while the rows stream in, with the result
// assemble_graph would give for the node and edge lists the load describes:
// nodes go straight into the node table, the id map and the text indexes,
// and edge ends are resolved as soon as they are read.
class GraphLoader {
public:
    ~GraphLoader() {
        for (auto& f : indexing_) f.wait();  // a failed read leaves them running
        if (later_words_.valid()) later_words_.wait();
        if (later_terms_.valid()) later_terms_.wait();
    }

    explicit GraphLoader(bool gap) : gap_(gap) {}

    void reserve(const store::GraphNodeCounts& counts) {
        const size_t nodes = counts.nodes_at_most + (gap_ ? 2 * gap_size(counts.nodes_at_most) : 0);
        extra_text_bytes_ = counts.fact_text_bytes_at_most;
        g_.reserve_nodes(nodes);
    }

    // Chunks arrive in table order; chunks_done puts them in order.
    void add_chunk(store::GraphChunk&& c) {
        g_.ids.push_back(std::move(c.id));
        g_.texts.push_back(std::move(c.text));
        g_.created_at.push_back(c.created_at);
        g_.q_values.push_back(static_cast<float>(c.q_value));
    }

    // Orders the chunks oldest first (equal times keep table order, as a
    // stable ORDER BY created_at gives them), completes their node rows and
    // id map, and starts their text indexes on two workers while the caller
    // reads on.
    void chunks_done() {
        order_chunks_by_creation();
        const size_t n = g_.ids.size();
        g_.node_count = n;
        g_.last_activated_at.resize(n, 0);
        g_.task_tags.resize(n);
        g_.scopes.resize(n);
        for (size_t pos = 0; pos < n; ++pos) note_id(g_.ids[pos], static_cast<uint32_t>(pos));
        causal_.assign(n, 0);
        start_indexing(n);
    }

    void add_causal_edge(store::GraphEdge&& e) {
        const float conf = static_cast<float>(e.confidence);
        const uint32_t from = lookup(e.from_id);
        const uint32_t to = lookup(e.to_id);
        if (!g_.id_index.empty()) {
            // The earliest tagged edge touching a node decides its tag.
            if (e.task_tag) {
                for (uint32_t n : {from, to}) {
                    if (n != kUnresolved && !g_.task_tags[n]) g_.task_tags.set(n, e.task_tag);
                }
            }
            // A decision still at the default q-value takes its first edge's confidence.
            if (from != kUnresolved && g_.q_values[from] == 0.5f) g_.q_values[from] = conf;
            const uint8_t mark = e.valid_to ? kHasEdge : kHasEdge | kHasLiveEdge;
            for (uint32_t n : {from, to}) {
                if (n < causal_.size()) causal_[n] |= mark;
            }
        }
        add_edge(from, to, e.from_id, e.to_id, conf, !e.valid_to.has_value(), edge_kind_from_relation(e.relation));
    }

    void add_fact(store::GraphFact&& fact) {
        std::string scope_id = fmt::format("scope:{}", fact.scope);
        uint32_t scope = lookup(scope_id);
        if (scope == kUnresolved) {
            scope =
                add_node(std::move(scope_id), fmt::format("[{} scope]", fact.scope), 0, 0.5f, std::nullopt, fact.scope);
        }
        const float conf = static_cast<float>(fact.confidence);
        std::string text = fmt::format("{}: {}", fact.key, fact.value);
        const uint32_t f = add_node(fmt::format("fact:{}", fact.id), std::move(text), 0, conf, std::move(fact.key),
                                    std::move(fact.scope));
        fact_positions_.push_back(f);
        edges_.push_back({scope, f, conf, EdgeKind::NoEffect, true});
    }

    // Meta and co-occurrence links: kept when both ends are nodes.
    void add_link(store::GraphLink&& l, EdgeKind kind) {
        const uint32_t from = lookup(l.from_id);
        const uint32_t to = lookup(l.to_id);
        if (from == kUnresolved || to == kUnresolved) {
            if (from == kUnresolved) g_.dangling_ids.insert(std::move(l.from_id));
            if (to == kUnresolved) g_.dangling_ids.insert(std::move(l.to_id));
            return;
        }
        edges_.push_back({from, to, static_cast<float>(l.weight), kind, true});
    }

    HippocampusGraph finish() {
        join_indexing();
        lay_gap();
        lay_tail_gap();
        resolve_ends();
        add_concept_links();
        build_adjacency(g_, edges_);
        edges_ = {};
        // Chunks whose every causal edge is retired stay nodes (their other
        // links keep their place in the graph) but are neither seeded nor shown.
        for (size_t pos = 0; pos < causal_.size(); ++pos) {
            if (causal_[pos] == kHasEdge) g_.retired.insert(g_.id_index.at(g_.ids[pos]));
        }
        return std::move(g_);
    }

private:
    static constexpr uint8_t kHasEdge = 1, kHasLiveEdge = 2;

    // An edge with an end that named no node when it was read: a node added
    // later may still carry that id.
    struct PendingEnds {
        size_t edge;
        std::string from_id;
        std::string to_id;
    };

    uint32_t lookup(const std::string& id) const {
        auto it = g_.id_index.find(id);
        return it == g_.id_index.end() ? kUnresolved : it->second;
    }

    uint32_t add_node(std::string id, std::string text, int64_t created_at, float q_value,
                      std::optional<std::string> task_tag, std::optional<std::string> scope) {
        join_indexing();  // the workers read the node table
        lay_gap();
        const auto pos = static_cast<uint32_t>(g_.node_count++);
        if (is_chunk_node_id(id)) add_term_postings(g_.term_index, text, pos);
        g_.lowered_texts.append(text);
        g_.texts.push_back(std::move(text));
        note_id(id, pos);
        g_.ids.push_back(std::move(id));
        g_.q_values.push_back(q_value);
        g_.last_activated_at.push_back(0);
        g_.created_at.push_back(created_at);
        g_.task_tags.push_back(std::move(task_tag));
        g_.scopes.push_back(std::move(scope));
        return pos;
    }

    static size_t gap_size(size_t nodes) { return std::max(kChunkGapAtLeast, nodes / 4); }

    // One free slot: no id, no text, no links.
    void add_free_slot() {
        g_.lowered_texts.append_unindexed({});
        g_.texts.emplace_back();
        g_.ids.emplace_back();
        g_.q_values.push_back(0.5f);
        g_.last_activated_at.push_back(0);
        g_.created_at.push_back(0);
        g_.task_tags.push_back(std::nullopt);
        g_.scopes.push_back(std::nullopt);
        ++g_.node_count;
    }

    // The free slots after the chunk nodes, once, before the first fact or
    // scope node: no id, no text, no links.
    void lay_gap() {
        if (!gap_ || gap_laid_) return;
        gap_laid_ = true;
        const size_t n = gap_size(g_.node_count);
        g_.gap_begin = static_cast<uint32_t>(g_.node_count);
        for (size_t k = 0; k < n; ++k) add_free_slot();
        g_.gap_end = static_cast<uint32_t>(g_.node_count);
    }

    // The free slots after every other node, once, for the facts and scopes
    // a shared graph follows.
    void lay_tail_gap() {
        if (!gap_) return;
        const size_t n = std::max(kTailGapAtLeast, (g_.node_count - g_.gap_end) / 4);
        for (size_t k = 0; k < n; ++k) add_free_slot();
        g_.tail_gap = static_cast<uint32_t>(n);
    }

    // A repeated id maps to the later node.
    void note_id(const std::string& id, uint32_t pos) {
        if (g_.id_index.assign(id, pos)) repeated_id_ = true;
    }

    void order_chunks_by_creation() {
        auto& t = g_.created_at;
        if (std::is_sorted(t.begin(), t.end())) return;
        std::vector<uint32_t> order(t.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return t[a] < t[b]; });
        permute(g_.ids, order);
        permute(g_.texts, order);
        permute(g_.created_at, order);
        permute(g_.q_values, order);
    }

    template <class T>
    static void permute(std::vector<T>& v, const std::vector<uint32_t>& order) {
        std::vector<T> out;
        out.reserve(v.capacity());
        for (uint32_t i : order) out.push_back(std::move(v[i]));
        v.swap(out);
    }

    // The lowered texts and the term postings of the first n nodes on
    // workers of their own, the word and term lists in two halves: the
    // worker of the first half appends the second to it, so that the lists
    // grow where they were made.
    void start_indexing(size_t n) {
        const size_t half = n / 2;
        later_terms_ = start([this, half, n] { return index_chunk_terms(g_.ids, g_.texts, half, n); });
        later_words_ = start([this, half, n] { return LoweredTexts::words_of(g_.texts, half, n); });
        auto lowered = [this, half, n] {
            size_t bytes = 0;
            for (size_t i = 0; i < n; ++i) bytes += g_.texts[i].size();
            auto& lowered = g_.lowered_texts;
            lowered.reserve(g_.texts.capacity(), bytes + extra_text_bytes_);
            for (size_t i = 0; i < half; ++i) lowered.append(g_.texts[i]);
            for (size_t i = half; i < n; ++i) lowered.append_unindexed(g_.texts[i]);
            lowered.append_words(later_words_.get());
            lowered.trim_postings();
        };
        auto terms = [this, half] {
            g_.term_index = index_chunk_terms(g_.ids, g_.texts, 0, half);
            merge_term_postings(g_.term_index, later_terms_.get());
        };
        indexing_.push_back(start(lowered));
        indexing_.push_back(start(terms));
    }

    // `task` on a thread of its own, or on whoever waits for it when no
    // thread can be started.
    template <class Task>
    static auto start(Task task) -> std::future<decltype(task())> {
        try {
            return std::async(std::launch::async, task);  // a copy: `task` stays whole if no thread starts
        } catch (const std::system_error&) {
            return std::async(std::launch::deferred, std::move(task));
        }
    }

    void join_indexing() {
        for (auto& f : indexing_) f.get();  // rethrows what a worker threw
        indexing_.clear();
    }

    void add_edge(uint32_t from, uint32_t to, const std::string& from_id, const std::string& to_id, float conf,
                  bool active, EdgeKind kind) {
        if (from == kUnresolved || to == kUnresolved) pending_.push_back({edges_.size(), from_id, to_id});
        edges_.push_back({from, to, conf, kind, active});
    }

    // Gives every edge the ends the final id map names, and drops the edges
    // with an end that is no node.
    void resolve_ends() {
        if (repeated_id_) {
            for (auto& e : edges_) {
                if (e.from != kUnresolved) e.from = g_.id_index.at(g_.ids[e.from]);
                if (e.to != kUnresolved) e.to = g_.id_index.at(g_.ids[e.to]);
            }
        }
        for (const auto& p : pending_) {
            edges_[p.edge].from = lookup(p.from_id);
            edges_[p.edge].to = lookup(p.to_id);
            if (edges_[p.edge].from == kUnresolved) g_.dangling_ids.insert(p.from_id);
            if (edges_[p.edge].to == kUnresolved) g_.dangling_ids.insert(p.to_id);
        }
        pending_ = {};
        std::erase_if(edges_, [](const ResolvedEdge& e) { return e.from == kUnresolved || e.to == kUnresolved; });
    }

    void add_concept_links() {
        auto tag_of = [this](uint32_t pos) -> const std::optional<std::string>& { return g_.task_tags[pos]; };
        for (uint32_t f : fact_positions_) {
            for (const auto& c : concept_candidates(g_.texts[f], g_.scopes[f], g_.term_index, tag_of)) {
                const float w = concept_link_weight(c.shared);
                const uint32_t fact = g_.id_index.at(g_.ids[f]);
                const uint32_t chunk = g_.id_index.at(g_.ids[c.node]);
                edges_.push_back({fact, chunk, w, EdgeKind::Fact, true});
                edges_.push_back({chunk, fact, w, EdgeKind::Fact, true});
            }
        }
    }

    HippocampusGraph g_;
    std::vector<ResolvedEdge> edges_;
    std::vector<PendingEnds> pending_;
    std::vector<uint32_t> fact_positions_;
    // Per chunk position: kHasEdge | kHasLiveEdge of the causal edges on it.
    std::vector<uint8_t> causal_;
    bool repeated_id_ = false;
    const bool gap_;
    bool gap_laid_ = false;
    size_t extra_text_bytes_ = 0;  // at most, for the fact and scope nodes
    std::vector<std::future<void>> indexing_;
    // The second halves, taken by the workers of the first.
    std::future<LoweredTexts::Words> later_words_;
    std::future<TermIndex> later_terms_;
};

}  // namespace

Result<LoadedGraph> load_graph(sqlite::Connection& conn, const SnapshotWrap& wrap, bool gap) {
    QV_TRY(tx, sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Deferred));
    const int64_t build_time = clock::now_secs();
    GraphLoader loader(gap);
    // A deferred transaction takes its snapshot at its first read.
    if (wrap) QV_CHECK(wrap([&] { return store::take_graph_snapshot(conn); }));
    QV_TRY(counts, store::count_graph_nodes(conn));
    loader.reserve(counts);
    QV_CHECK(store::read_graph_chunks(conn, [&](store::GraphChunk&& c) { loader.add_chunk(std::move(c)); }));
    loader.chunks_done();
    QV_CHECK(store::read_graph_edges(conn, [&](store::GraphEdge&& e) { loader.add_causal_edge(std::move(e)); }));
    QV_CHECK(store::read_graph_facts(conn, [&](store::GraphFact&& f) { loader.add_fact(std::move(f)); }));
    QV_CHECK(store::read_graph_meta_links(
        conn, [&](store::GraphLink&& l) { loader.add_link(std::move(l), EdgeKind::Meta); }));
    QV_CHECK(store::read_graph_cooccurrence_links(
        conn, [&](store::GraphLink&& l) { loader.add_link(std::move(l), EdgeKind::CoOccurrence); }));
    // The read ends before the graph is put together: a reader left in the
    // log keeps it from starting over (store/checkpointer.h).
    QV_CHECK(tx.commit());
    return LoadedGraph{loader.finish(), build_time};
}

Result<HippocampusGraph> load_graph_from_store(const store::CausalStore& store) {
    QV_TRY(conn, store.conn());
    QV_TRY(loaded, load_graph(conn.conn()));
    return std::move(loaded.graph);
}

}  // namespace qv::hippocampus
