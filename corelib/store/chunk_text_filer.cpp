/*
 * Collects rows of key, text and rowid into batches and files the text of each row whose key has a
 * slot in the index, on worker threads where there are any. The calling thread fills a batch and
 * queues it; a worker takes it, looks its keys up, calls the file callback and returns the emptied
 * batch for reuse. The queue is bounded, so a fast reader waits for the workers. Call finish()
 * after the last row: it files the partial batch and reports whether any filing threw.
 */
#include "corelib/store/chunk_text_filer.h"

#include <algorithm>
#include <utility>

#include "corelib/store/row_util.h"

namespace qv::store {

ChunkTextFiler::ChunkTextFiler(const IdIndex& slots, size_t workers, File file)
    : slots_(slots), file_(std::move(file)), max_queued_(kMaxQueuedPerWorker * std::max<size_t>(workers, 1)) {
    for (size_t w = 0; w < workers; ++w) {
        try {
            threads_.emplace_back([this, w] { run(w); });
        } catch (...) {
            break;  // fewer threads; none: hand_over() files each batch itself
        }
    }
}

void ChunkTextFiler::add(const sqlite::Statement& stmt, int64_t rowid) {
    if (!rows::append_typed_key(stmt, 0, filling_.keys.bytes)) return;
    filling_.keys.ends.push_back(filling_.keys.bytes.size());
    const auto text = rows::text_view(stmt, 1);
    // A value that is not text still gets an end offset, which keeps the columns aligned: "ab", a
    // non-text value and "c" give ends 2, 2, 3.
    filling_.is_text.push_back(text.has_value());
    if (text) filling_.texts.bytes.append(*text);
    filling_.texts.ends.push_back(filling_.texts.bytes.size());
    filling_.rowids.push_back(rowid);
    if (filling_.keys.size() >= kBatchRows) hand_over();
}

bool ChunkTextFiler::finish() {
    hand_over();
    if (threads_.empty()) return !failed_inline_;
    {
        MutexLock lock(mu_);
        // Workers leave only once the queue is empty, so batches already queued are still filed.
        done_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
    MutexLock lock(mu_);
    return !failed_;
}

// Ids hashed first, so that each bucket is asked for a few rows before it
// is probed.
void ChunkTextFiler::file(Batch& batch, size_t worker, std::vector<size_t>& hashes) {
    slots_.for_each_hashed(batch.keys, hashes, [&](size_t i, size_t hash) {
        const uint32_t slot = slots_.value_or_none(batch.keys[i], hash);
        if (slot == IdIndex::kNone) return;
        // Workers run this concurrently and batches may finish out of order; the text view is
        // valid only until the batch is cleared below.
        file_(slot, batch.is_text[i] ? std::optional<std::string_view>(batch.texts[i]) : std::nullopt, worker,
              batch.rowids[i]);
    });
    batch.clear();
}

void ChunkTextFiler::hand_over() {
    if (filling_.keys.size() == 0) return;
    if (threads_.empty()) {
        try {
            file(filling_, 0, inline_hashes_);
        } catch (...) {
            failed_inline_ = true;
            filling_.clear();
        }
        return;
    }
    {
        MutexLock lock(mu_);
        // Waking on failure matters: the workers exit then, and nobody would make room again.
        room_.wait(mu_, [&]() NO_THREAD_SAFETY_ANALYSIS { return queued_.size() < max_queued_ || failed_; });
        if (failed_) {
            filling_.clear();  // finish() reports the loss
            return;
        }
        queued_.push_back(std::move(filling_));
        if (!spare_.empty()) {
            filling_ = std::move(spare_.back());
            spare_.pop_back();
        } else {
            filling_ = Batch();
        }
    }
    ready_.notify_one();
}

void ChunkTextFiler::run(size_t worker) {
    std::vector<size_t> hashes;
    while (true) {
        Batch batch;
        {
            MutexLock lock(mu_);
            ready_.wait(mu_, [&]() NO_THREAD_SAFETY_ANALYSIS { return done_ || failed_ || !queued_.empty(); });
            // Empty here means finished or failed, as a failing worker clears the queue.
            if (queued_.empty()) return;
            batch = std::move(queued_.front());
            queued_.pop_front();
        }
        room_.notify_one();
        bool ok = true;
        try {
            file(batch, worker, hashes);
        } catch (...) {
            ok = false;
        }
        MutexLock lock(mu_);
        if (!ok) {
            failed_ = true;
            queued_.clear();
            room_.notify_all();
            ready_.notify_all();
            return;
        }
        try {
            spare_.push_back(std::move(batch));
        } catch (...) {
            // Without a spare the caller makes a new batch.
        }
    }
}

}  // namespace qv::store
