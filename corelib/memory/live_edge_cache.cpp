#include "corelib/memory/live_edge_cache.h"

#include <algorithm>

namespace qv::memory {

std::optional<LiveEdgeCache::Mark> LiveEdgeCache::read_mark(const store::CausalStore& store, sqlite::Connection& conn) {
    // The epoch first: a commit of `conn` itself cannot come between the two
    // reads, and any other connection's changes data_version.
    const uint64_t epoch = store.pool()->write_epoch();
    auto version = store::data_version(conn);
    if (!version.ok()) return std::nullopt;
    return Mark{conn.serial(), *version, epoch};
}

std::shared_ptr<const LiveEdgeCache::Copy> LiveEdgeCache::read_copy(const store::CausalStore& store,
                                                                    sqlite::Connection& conn) {
    // One read transaction: the mark and the rows see the same snapshot.
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx.ok()) return nullptr;
    auto mark = read_mark(store, conn);
    if (!mark) return nullptr;
    auto rows = store::all_live_edge_keys(conn);
    if (!rows.ok() || !tx->commit().ok()) return nullptr;
    auto copy = std::make_shared<Copy>();
    copy->mark = *mark;
    copy->edges = std::move(rows).value();
    copy->by_chunk.reserve(copy->edges.size() * 2);
    for (uint32_t i = 0; i < copy->edges.size(); ++i) {
        const auto& e = copy->edges[i];
        if (e.from_id) copy->by_chunk[*e.from_id].push_back(i);
        if (e.to_id && e.to_id != e.from_id) copy->by_chunk[*e.to_id].push_back(i);
    }
    return copy;
}

std::vector<store::EdgeEnds> LiveEdgeCache::answer(const Copy& copy, std::span<const std::string_view> chunk_ids,
                                                   const std::optional<std::string>& task_tag) {
    std::vector<uint32_t> hits;
    for (std::string_view id : chunk_ids) {
        auto it = copy.by_chunk.find(id);
        if (it != copy.by_chunk.end()) hits.insert(hits.end(), it->second.begin(), it->second.end());
    }
    // An edge whose two ends are both listed is found twice.
    std::sort(hits.begin(), hits.end());
    hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
    std::vector<store::EdgeEnds> out;
    out.reserve(hits.size());
    for (uint32_t i : hits) {
        const auto& e = copy.edges[i];
        if (task_tag && e.task_tag != *task_tag) continue;
        out.push_back({e.id, e.from_id.value_or(""), e.to_id.value_or(""), e.confidence});
    }
    return out;
}

std::optional<std::vector<store::EdgeEnds>> LiveEdgeCache::ends_touching(const store::CausalStore& store,
                                                                         sqlite::Connection& conn,
                                                                         std::span<const std::string_view> chunk_ids,
                                                                         const std::optional<std::string>& task_tag) {
    if (store.in_memory() || !conn.autocommit()) return std::nullopt;
    const auto mark = read_mark(store, conn);
    if (!mark) return std::nullopt;
    std::shared_ptr<const Copy> copy;
    bool read = false;
    {
        MutexLock lock(mu_);
        if (copy_ && copy_->mark == *mark) {
            copy = copy_;
        } else {
            copy_.reset();
            if (last_ == mark) {
                ++quiet_;
            } else {
                last_ = mark;
                quiet_ = 0;
            }
            if (quiet_ >= kQuietLookupsBeforeCopy && !reading_) read = reading_ = true;
        }
    }
    if (read) {
        copy = read_copy(store, conn);
        MutexLock lock(mu_);
        reading_ = false;
        if (copy) copy_ = copy;
        quiet_ = 0;
    }
    if (!copy) return std::nullopt;
    return answer(*copy, chunk_ids, task_tag);
}

bool LiveEdgeCache::holds_copy() {
    MutexLock lock(mu_);
    return copy_ != nullptr;
}

}  // namespace qv::memory
