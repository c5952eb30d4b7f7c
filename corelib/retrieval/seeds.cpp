#include "corelib/retrieval/seeds.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "corelib/observability/metrics.h"
#include "corelib/retrieval/semantic_edges.h"
#include "corelib/store/fact_search.h"
#include "corelib/store/facts.h"
#include "corelib/store/postings.h"
#include "corelib/store/vectors.h"
#include "corelib/tokens/tokenizer.h"
#include "corelib/util/id_counts.h"
#include "corelib/util/id_index.h"
#include "corelib/util/test_steps.h"

namespace qv::retrieval {

namespace {

// SQLite's LIKE 'fact:%': the prefix compared ignoring ASCII case.
bool is_fact_posting(std::string_view id) {
    constexpr std::string_view kPrefix = "fact:";
    if (id.size() < kPrefix.size()) return false;
    for (size_t i = 0; i < kPrefix.size(); ++i) {
        char c = id[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kPrefix[i]) return false;
    }
    return true;
}

// A similarity as a seed strength: clamped into [0, 1], NaN as 0.
float similarity_strength(double score) {
    if (!(score > 0.0)) return 0.0f;
    return score >= 1.0 ? 1.0f : static_cast<float>(score);
}

// Ids holding the same number of the query's distinct tokens, per number,
// each in ascending order: bucket n holds the ids of n tokens.
template <typename Id>
using Buckets = std::vector<std::vector<Id>>;

// At most this many tokens' postings are streamed at once, each through a
// statement of its own (a few KiB apiece); a query with more tokens that
// have postings reads them one token after another and counts them instead.
constexpr size_t kMaxOpenCursors = 64;

// Merges one ascending stream of ids per token (`live` lists the streams
// that are not exhausted): every id once, in ascending order, with the
// number of streams naming it, so each overlap bucket fills already sorted.
// A heap keeps the streams by their current id, so each posting costs a
// logarithm of the streams, however many tokens the query has. Ids holding
// every one of the `top` tokens come first and a chunk id always seeds, so
// once kSeedStageLimit chunk ids hold them all, the rest cannot be taken.
// `Streams` offers live(k), current(k) and advance(k) (false on failure);
// `name` gives an id's text.
template <typename Id, typename Streams, typename Name>
bool merge_postings(Streams& streams, std::vector<size_t> live, size_t top, const Name& name, Buckets<Id>& buckets) {
    buckets.assign(live.size() + 1, {});
    const auto later = [&](size_t a, size_t b) { return streams.current(b) < streams.current(a); };
    std::make_heap(live.begin(), live.end(), later);
    std::vector<size_t> naming;  // the streams whose current id is the least
    uint64_t sure = 0;
    while (sure < kSeedStageLimit && !live.empty()) {
        Id id = streams.current(live.front());
        naming.clear();
        while (!live.empty() && streams.current(live.front()) == id) {
            std::pop_heap(live.begin(), live.end(), later);
            naming.push_back(live.back());
            live.pop_back();
        }
        for (size_t k : naming) {
            if (!streams.advance(k)) return false;
            if (!streams.live(k)) continue;
            live.push_back(k);
            std::push_heap(live.begin(), live.end(), later);
        }
        const size_t n = naming.size();
        if (n == top && !is_fact_posting(name(id))) ++sure;
        buckets[n].push_back(std::move(id));
    }
    return true;
}

// The posting cursors of the tokens, in SQL.
struct CursorStreams {
    std::vector<store::PostingCursor> cursors;
    bool live(size_t k) const { return cursors[k].live(); }
    const std::string& current(size_t k) const { return cursors[k].current(); }
    bool advance(size_t k) { return cursors[k].advance().ok(); }
};

// The same streams from postings held in memory.
struct RankStreams {
    const PostingLists& lists;
    std::vector<size_t> at;
    bool live(size_t k) const { return at[k] < lists.ranks[k].size(); }
    const uint32_t& current(size_t k) const { return lists.ranks[k][at[k]]; }
    bool advance(size_t k) {
        ++at[k];
        return true;
    }
};

std::string_view same_id(const std::string& id) { return id; }

// Fills `buckets` from each id's number of tokens (`count_of(k)` for the id
// numbered k, `name(k)` its text, `make(k)` its entry, `ids` of them,
// `less` their order): only the buckets that
// take_seeds can reach, from the most tokens down until they hold
// kSeedStageLimit chunk ids (which always seed), each in ascending order.
// The buckets below stay empty: reading them never reached a seed.
template <typename Id, typename CountOf, typename Name, typename Make, typename Less>
void fill_reachable_buckets(size_t ids, uint32_t most, const CountOf& count_of, const Name& name, const Make& make,
                            const Less& less, Buckets<Id>& buckets) {
    buckets.assign(static_cast<size_t>(most) + 1, {});
    std::vector<std::vector<uint32_t>> numbered(static_cast<size_t>(most) + 1);
    for (size_t k = 0; k < ids; ++k) {
        if (const uint32_t n = count_of(k); n > 0) numbered[n].push_back(static_cast<uint32_t>(k));
    }
    uint64_t sure = 0;
    for (uint32_t n = most; n >= 1 && sure < kSeedStageLimit; --n) {
        std::vector<uint32_t>& bucket = numbered[n];
        std::sort(bucket.begin(), bucket.end(), less);
        buckets[n].reserve(bucket.size());
        for (uint32_t k : bucket) {
            if (!is_fact_posting(name(k))) ++sure;
            buckets[n].push_back(make(k));
        }
    }
}

// Counts the postings of `tokens` into `counts`, a token at a time. A
// posting costs a look-up in a table that holds short ids beside their
// counts, hashed a run ahead. False when a read failed.
bool count_part(sqlite::Connection& conn, const std::vector<std::string_view>& tokens, IdCounts& counts) {
    // One read for every token: a read per token's statement cost more than
    // its look-up, and the threads of a count waited for one another's lock
    // of the log.
    const std::optional<sqlite::Transaction> together = sqlite::Transaction::begin_reads(conn);
    constexpr size_t kRun = 1024;
    IdList run;
    std::vector<size_t> hashes;
    std::optional<store::PostingCursor> cursor;  // one statement for every token
    for (const auto& t : tokens) {
        if (cursor) {
            if (!cursor->reopen(t).ok()) return false;
        } else {
            auto opened = store::PostingCursor::open(conn, t);
            if (!opened.ok()) return false;
            cursor.emplace(std::move(opened).value());
        }
        while (cursor->live()) {
            run.push_back(cursor->current());
            if (run.size() == kRun) {
                if (!counts.add(run, hashes)) return false;
                run.clear();
            }
            if (!cursor->advance().ok()) return false;
        }
    }
    return counts.add(run, hashes);
}

// The postings of a pasted log are read in this many parts, the first on
// the caller's connection and the others on threads, each on a connection
// of the pool: stepping through them is most of such a query's recall. Each
// token's postings are a read of their own wherever they are read, so the
// counts are the same as one connection's.
constexpr size_t kCountingParts = 4;

// How a part read beside the caller ended.
enum class PartRead { kCounted, kNotRead, kFailed };

// The buckets of the postings of `tokens` (distinct, more than
// kMaxOpenCursors of them with postings), with each id's number of tokens
// counted. A part that finds no thread or connection is read on `conn`
// after the caller's own. False when a read failed.
bool count_postings(const store::CausalStore& store, sqlite::Connection& conn,
                    const std::vector<std::string_view>& tokens, Buckets<std::string>& buckets) {
    // Tokens dealt out in turn, so that each part gets common and rare ones.
    const size_t parts = std::min(kCountingParts, tokens.size());
    std::vector<std::vector<std::string_view>> dealt(parts);
    for (size_t i = 0; i < tokens.size(); ++i) dealt[i % parts].push_back(tokens[i]);
    std::vector<IdCounts> counts(parts);
    std::vector<std::future<PartRead>> beside;
    const std::shared_ptr<store::ConnectionPool>& pool = store.pool();
    for (size_t p = 1; p < parts && pool; ++p) {
        try {
            beside.push_back(std::async(std::launch::async, [&pool, &part = dealt[p], &into = counts[p]] {
                try {
                    auto got = pool->get();
                    if (!got.ok()) return PartRead::kNotRead;
                    sqlite::Connection own = std::move(got).value();
                    const bool ok = count_part(own, part, into);
                    pool->put(std::move(own));
                    return ok ? PartRead::kCounted : PartRead::kFailed;
                } catch (...) {
                    return PartRead::kFailed;
                }
            }));
        } catch (const std::system_error&) {
            break;  // no thread: the parts left are read here
        }
    }
    steps::reached(kStepCountingPostings);
    bool ok = count_part(conn, dealt[0], counts[0]);
    for (size_t p = 1; p < parts; ++p) {
        // Every thread is waited for before what it counts into goes.
        const PartRead read = p <= beside.size() ? beside[p - 1].get() : PartRead::kNotRead;
        if (read == PartRead::kFailed) ok = false;
        if (read == PartRead::kNotRead && ok) ok = count_part(conn, dealt[p], counts[p]);
    }
    if (!ok) return false;
    for (size_t p = 1; p < parts; ++p) {
        if (!counts[0].add(counts[p])) return false;
    }
    // The buckets sort their ids, so the order the table lists them in
    // does not reach the seeds.
    const IdCounts& all = counts[0];
    std::vector<std::pair<std::string_view, uint32_t>> ids;
    ids.reserve(all.size());
    all.for_each([&](std::string_view id, uint32_t n) { ids.emplace_back(id, n); });
    fill_reachable_buckets(
        ids.size(), all.most(), [&](size_t k) { return ids[k].second; }, [&](size_t k) { return ids[k].first; },
        [&](size_t k) { return std::string(ids[k].first); },
        [&](uint32_t a, uint32_t b) { return ids[a].first < ids[b].first; }, buckets);
    return true;
}

// The seeds of the merged buckets (bucket n: ids of n of the query's `top`
// distinct tokens): most tokens first, each bucket in order, at most
// kSeedStageLimit; `name` gives an id's text. Absent when a fact look-up
// failed.
template <typename Id, typename Name>
std::optional<std::vector<RecallSeed>> take_seeds(sqlite::Connection& conn, const Buckets<Id>& buckets, size_t top,
                                                  const Name& name, const std::optional<std::string>& scope) {
    std::vector<RecallSeed> ids;
    for (size_t n = buckets.size() - 1; n >= 1 && ids.size() < kSeedStageLimit; --n) {
        const float share = static_cast<float>(n) / static_cast<float>(top);
        for (const Id& merged : buckets[n]) {
            if (ids.size() >= kSeedStageLimit) break;
            const std::string_view id = name(merged);
            // A posting under a fact id is left out only for a fact row that
            // is retired or, with a scope, of another scope.
            if (is_fact_posting(id)) {
                auto passes = store::fact_posting_passes(conn, id.substr(5), scope);
                if (!passes.ok()) return std::nullopt;
                if (!*passes) continue;
            }
            ids.push_back({std::string(id), kSourceBm25, share});
        }
    }
    return ids;
}

// Keyword stage: the ids sharing the most distinct tokens with the query,
// ties by id (byte order), at most kSeedStageLimit, each with the share of
// the query's distinct tokens it holds. Absent when it failed (then no
// counter is raised). Postings are merged here rather than counted by a
// GROUP BY, which sorts every posting of a common token through a temporary
// tree; they come from `postings` when it answers. What a token costs beyond
// its text is a few words, whether it has postings or not.
std::optional<std::vector<RecallSeed>> keyword_seeds(const store::CausalStore& store, const PreparedQuery& query,
                                                     const std::optional<std::string>& scope,
                                                     const PostingSource& postings) {
    if (query.tokens().empty()) return std::vector<RecallSeed>{};
    const std::vector<std::string_view> tokens = patterns::tokenizer::sorted_distinct(query.tokens());
    const size_t top = tokens.size();

    auto pc = store.conn();
    if (!pc.ok()) return std::nullopt;

    if (std::optional<PostingLists> held = postings ? postings(**pc, tokens) : std::nullopt) {
        RankStreams streams{*held, std::vector<size_t>(top, 0)};
        std::vector<size_t> live;
        for (size_t k = 0; k < top; ++k) {
            if (streams.live(k)) live.push_back(k);
        }
        Buckets<uint32_t> ranks;
        if (live.size() <= kMaxOpenCursors) {
            merge_postings(streams, std::move(live), top, held->id, ranks);
        } else {
            // Many tokens (a pasted log) post nearly every id: counted in an
            // array by rank, a posting costs an increment rather than a
            // logarithm of the streams through the heap.
            uint32_t ids = 0;
            for (size_t k : live) ids = std::max(ids, held->ranks[k].back() + 1);
            std::vector<uint32_t> counts(ids, 0);
            uint32_t most = 0;
            for (size_t k : live) {
                for (uint32_t rank : held->ranks[k]) most = std::max(most, ++counts[rank]);
            }
            fill_reachable_buckets(
                ids, most, [&](size_t r) { return counts[r]; },
                [&](size_t r) { return held->id(static_cast<uint32_t>(r)); },
                [](size_t r) { return static_cast<uint32_t>(r); }, std::less<uint32_t>(), ranks);
        }
        return take_seeds(**pc, ranks, top, held->id, scope);
    }
    // The look-ups up to the first kMaxOpenCursors tokens with postings, the
    // caller's part of a count and the fact rows of the seeds, in one read
    // (the copy above answers only outside a transaction).
    const std::optional<sqlite::Transaction> together = sqlite::Transaction::begin_reads(**pc);
    Buckets<std::string> buckets;
    {
        // Only the streams of tokens with postings stay open.
        CursorStreams streams;
        bool too_many = false;
        for (const auto& t : tokens) {
            auto cursor = store::PostingCursor::open(**pc, t);
            if (!cursor.ok()) return std::nullopt;
            if (!cursor->live()) continue;
            too_many = streams.cursors.size() == kMaxOpenCursors;
            if (too_many) break;
            streams.cursors.push_back(std::move(cursor).value());
        }
        if (too_many) {
            streams.cursors.clear();
            if (!count_postings(store, **pc, tokens, buckets)) return std::nullopt;
        } else {
            std::vector<size_t> live(streams.cursors.size());
            for (size_t k = 0; k < live.size(); ++k) live[k] = k;
            if (!merge_postings(streams, std::move(live), top, same_id, buckets)) return std::nullopt;
        }
    }  // statements back to the cache before the next one
    return take_seeds(**pc, buckets, top, same_id, scope);
}

// The 16 chunks whose stored vectors lie closest to the query vector, ties
// in scan order, each with its cosine as strength; none when the scan fails.
// Vectors are scored straight from the rows, without a copy of each blob.
std::vector<RecallSeed> chunk_vector_seeds(const store::CausalStore& store, const std::vector<float>& query) {
    auto pc = store.conn();
    if (!pc.ok()) return {};
    store::CosineScorer scorer(query);
    std::vector<std::string> chunk_ids;  // one per scored blob
    if (!store::score_chunk_vectors(**pc, scorer, chunk_ids).ok()) return {};
    const std::vector<double>& scores = scorer.scores();

    // Total order: NaN (impossible from finite vectors, but tolerated) last;
    // equal scores keep scan order, as a stable sort would.
    std::vector<uint32_t> order(scores.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    const size_t take = std::min<size_t>(kSeedStageLimit, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(take), order.end(),
                      [&](uint32_t a, uint32_t b) {
                          const double x = scores[a], y = scores[b];
                          if (std::isnan(x) != std::isnan(y)) return std::isnan(y);
                          if (!std::isnan(x) && x != y) return x > y;
                          return a < b;
                      });
    order.resize(take);

    std::vector<RecallSeed> ids;
    ids.reserve(take);
    for (uint32_t i : order)
        ids.push_back({std::move(chunk_ids[i]), kSourceSemanticChunk, similarity_strength(scores[i])});
    return ids;
}

}  // namespace

void bump_recall_counter(std::string_view label, uint64_t count) {
    observability::registry().add_recall_seeds(label, count);
}

std::vector<RecallSeed> gather_recall_seeds(const store::CausalStore& store, std::string_view query,
                                            const std::optional<std::string>& task_tag,
                                            const std::optional<std::string>& scope) {
    PreparedQuery prepared(query);
    SemanticScans unused;
    return gather_recall_seeds(store, prepared, task_tag, scope, unused);
}

std::vector<RecallSeed> gather_recall_seeds(const store::CausalStore& store, PreparedQuery& query,
                                            const std::optional<std::string>& task_tag,
                                            const std::optional<std::string>& scope, SemanticScans& scans,
                                            const PostingSource& postings) {
    std::vector<RecallSeed> seeds;

    if (auto ids = keyword_seeds(store, query, scope, postings)) {
        bump_recall_counter(kSourceBm25, ids->size());
        for (auto& seed : *ids) seeds.push_back(std::move(seed));
    }

    const auto& embedded = query.vector();  // blocks while the endpoint answers
    if (embedded) {
        const std::vector<float>& vec = *embedded;
        scans.vector = vec;
        uint64_t semantic = 0;
        store::FactScan fact_scan;
        if (auto facts = store::search_facts_semantic(store, vec, scope, kSeedStageLimit, fact_scan); facts.ok()) {
            scans.facts = std::move(fact_scan);
            for (const auto& f : *facts) {
                seeds.push_back({"fact:" + std::to_string(f.fact.id), kSourceSemantic, similarity_strength(f.score)});
                ++semantic;
            }
        }
        EdgeScan edge_scan;
        if (auto edges = search_edges_semantic(store, vec, query.text(), task_tag, kSeedStageLimit, edge_scan);
            edges.ok()) {
            scans.edges = std::move(edge_scan);
            for (const auto& e : *edges) {
                seeds.push_back({e.edge.from_id, kSourceSemantic, similarity_strength(e.score)});
                ++semantic;
            }
        }
        for (auto& seed : chunk_vector_seeds(store, vec)) {
            seeds.push_back(std::move(seed));
            ++semantic;
        }
        bump_recall_counter(kSourceSemantic, semantic);
    }

    std::unordered_map<std::string, size_t> first;  // id -> its place in `unique`
    std::vector<RecallSeed> unique;
    unique.reserve(seeds.size());
    for (auto& s : seeds) {
        auto [it, fresh] = first.emplace(s.id, unique.size());
        if (fresh) {
            unique.push_back(std::move(s));
        } else {
            unique[it->second].strength = std::max(unique[it->second].strength, s.strength);
        }
    }
    return unique;
}

}  // namespace qv::retrieval
