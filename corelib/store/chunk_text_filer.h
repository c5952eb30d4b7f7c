// Filing the rows of the chunk table on threads of their own while the
// caller reads them, as the keyword scorings of every live edge do: each
// row's id is looked up among the slots and the text of a slot's chunk
// handed to `file(slot, text, worker, rowid)` (nullopt: a value of another
// type; rowid: the row's, when the caller gave it, else kNoRowid) on the
// worker that took its batch.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "corelib/sqlite/sqlite.h"
#include "corelib/util/id_index.h"
#include "corelib/util/mutex.h"

namespace qv::store {

// Rows are handed over in batches, each filed whole by one of `workers`
// threads; a chunk id is one row, so no two workers file the same slot.
// `file` runs on those threads alone until finish() (on the caller's, as
// worker 0, batch by batch, when no thread could start). `slots` is read
// only while this runs.
class ChunkTextFiler {
public:
    using File = std::function<void(uint32_t slot, std::optional<std::string_view> text, size_t worker, int64_t rowid)>;
    static constexpr int64_t kNoRowid = INT64_MIN;

    ChunkTextFiler(const IdIndex& slots, size_t workers, File file);
    ~ChunkTextFiler() { (void)finish(); }
    ChunkTextFiler(const ChunkTextFiler&) = delete;
    ChunkTextFiler& operator=(const ChunkTextFiler&) = delete;

    // Appends the current row (id in column 0, text in column 1), whose
    // row id is `rowid` when given.
    void add(const sqlite::Statement& stmt, int64_t rowid = kNoRowid);

    // Waits until every row handed over is filed; false when that failed
    // (out of memory, or `file` threw), so the filing is incomplete.
    bool finish();

private:
    static constexpr size_t kBatchRows = 512;
    static constexpr size_t kMaxQueuedPerWorker = 4;

    struct Batch {
        IdList keys;
        std::vector<bool> is_text;
        IdList texts;
        std::vector<int64_t> rowids;
        void clear() {
            keys.clear();
            is_text.clear();
            texts.clear();
            rowids.clear();
        }
    };

    void file(Batch& batch, size_t worker, std::vector<size_t>& hashes);
    void hand_over();
    void run(size_t worker);

    const IdIndex& slots_;
    File file_;
    size_t max_queued_ = kMaxQueuedPerWorker;
    Batch filling_;                      // the caller's
    bool failed_inline_ = false;         // the caller's, without a thread
    std::vector<size_t> inline_hashes_;  // the caller's, without a thread
    Mutex mu_;
    std::condition_variable_any ready_;  // a batch queued, done, or failed
    std::condition_variable_any room_;   // the queue has room
    std::deque<Batch> queued_ GUARDED_BY(mu_);
    std::vector<Batch> spare_ GUARDED_BY(mu_);
    bool done_ GUARDED_BY(mu_) = false;
    bool failed_ GUARDED_BY(mu_) = false;
    std::vector<std::thread> threads_;
};

}  // namespace qv::store
