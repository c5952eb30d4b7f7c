#include "corelib/share/export.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "corelib/share/redact.h"
#include "corelib/share/share_format.h"
#include "corelib/share/share_rows.h"
#include "corelib/sqlite/sqlite.h"
#include "corelib/util/clock.h"
#include "corelib/util/fnv.h"

namespace qv::cli::commands::io {

namespace {

// One distinct chunk text, keyed by the hash of its stored text.
struct ChunkEntry {
    std::string text;
    int64_t created_at = 0;
    uint64_t seen = 0;  // order of first sight; the first row names created_at
};

// An exported row without its texts (they live in the chunk collection).
template <class Row>
struct PendingRow {
    Row row;
    uint64_t from_hash = 0;
    uint64_t to_hash = 0;
};

class ChunkCollection {
public:
    // Adds the text unless present; returns the hash it is keyed by.
    uint64_t add(std::string&& text, int64_t created_at) {
        const uint64_t h = hash::fnv1a64(text);
        entries_.try_emplace(h, ChunkEntry{std::move(text), created_at, next_++});
        return h;
    }
    std::unordered_map<uint64_t, ChunkEntry>& entries() { return entries_; }

private:
    std::unordered_map<uint64_t, ChunkEntry> entries_;
    uint64_t next_ = 0;
};

struct Collected {
    ChunkCollection chunks;
    std::vector<PendingRow<store::ShareEdgeRow>> edges;
    std::vector<PendingRow<store::ShareMetaEdgeRow>> metas;
};

// Reads the edge and meta-edge rows in query order, filling the chunk
// collection (decision before outcome of each row).
Status collect_rows(sqlite::Connection& conn, const ExportOptions& options, Collected& out) {
    const store::ShareEdgeFilter filter{options.min_confidence, options.since, options.include_invalidated,
                                        options.task_tag};
    QV_CHECK(store::for_each_share_edge(conn, filter, [&](store::ShareEdgeRow&& row) {
        const uint64_t from = out.chunks.add(std::move(row.from_text), row.from_created_at);
        const uint64_t to = out.chunks.add(std::move(row.to_text), row.to_created_at);
        out.edges.push_back({std::move(row), from, to});
        return Status::Ok();
    }));
    return store::for_each_share_meta_edge(conn, options.include_invalidated, [&](store::ShareMetaEdgeRow&& row) {
        const uint64_t from = out.chunks.add(std::move(row.from_text), row.from_created_at);
        const uint64_t to = out.chunks.add(std::move(row.to_text), row.to_created_at);
        out.metas.push_back({std::move(row), from, to});
        return Status::Ok();
    });
}

// The chunks as written: redacted when asked, merged when two texts become
// one, keyed by the hash of the written text. `renamed` maps the hash of a
// stored text to the hash of its written form where they differ.
struct WrittenChunks {
    std::unordered_map<uint64_t, ChunkEntry> by_hash;
    std::unordered_map<uint64_t, uint64_t> renamed;
    uint64_t matches = 0;
};

WrittenChunks written_chunks(std::unordered_map<uint64_t, ChunkEntry>&& stored, bool redact) {
    WrittenChunks out;
    if (!redact) {
        out.by_hash = std::move(stored);
        return out;
    }
    out.by_hash.reserve(stored.size());
    for (auto& [h, entry] : stored) {
        Redaction r = redact_secrets(entry.text);
        uint64_t written = h;
        if (r.matches > 0) {
            out.matches += r.matches;
            entry.text = std::move(r.text);
            written = hash::fnv1a64(entry.text);
            out.renamed.emplace(h, written);
        }
        auto [it, fresh] = out.by_hash.try_emplace(written, std::move(entry));
        if (!fresh && entry.seen < it->second.seen) it->second = std::move(entry);
    }
    return out;
}

}  // namespace

Result<ExportResult> export_records(const store::CausalStore& store, const ExportOptions& options) {
    ExportResult result;
    result.lines.push_back(render_header(clock::now_secs()));

    Collected collected;
    {
        QV_TRY(pc, store.conn());
        QV_TRY(read, sqlite::Transaction::begin(*pc));
        QV_CHECK(collect_rows(*pc, options, collected));
    }  // the read transaction ends and the connection goes back to the pool

    WrittenChunks chunks = written_chunks(std::move(collected.chunks.entries()), options.redact);
    result.redacted = chunks.matches;
    auto id_of = [&](uint64_t stored_hash) {
        auto it = chunks.renamed.find(stored_hash);
        return share_id_of_hash(it == chunks.renamed.end() ? stored_hash : it->second);
    };

    // Fixed-width lowercase hex: ascending hash is ascending share id.
    std::vector<std::pair<uint64_t, const ChunkEntry*>> order;
    order.reserve(chunks.by_hash.size());
    for (const auto& [h, entry] : chunks.by_hash) order.emplace_back(h, &entry);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    result.lines.reserve(1 + order.size() + collected.edges.size() + collected.metas.size());
    for (const auto& [h, entry] : order) {
        result.lines.push_back(render_chunk(share_id_of_hash(h), entry->text, entry->created_at));
    }
    for (const auto& e : collected.edges)
        result.lines.push_back(render_edge(e.row, id_of(e.from_hash), id_of(e.to_hash)));
    for (const auto& m : collected.metas) {
        result.lines.push_back(render_meta_edge(m.row, id_of(m.from_hash), id_of(m.to_hash)));
    }
    result.chunks = order.size();
    result.edges = collected.edges.size();
    result.meta_edges = collected.metas.size();
    return result;
}

}  // namespace qv::cli::commands::io
