#include "corelib/share/import.h"

#include <optional>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "corelib/share/share_format.h"
#include "corelib/share/share_reader.h"
#include "corelib/share/share_rows.h"
#include "corelib/sqlite/sqlite.h"
#include "corelib/store/chunks.h"
#include "corelib/store/content_guard.h"
#include "corelib/util/clock.h"

namespace qv::cli::commands::io {

namespace {

// Records per write transaction: large enough that commits cost little
// (about a second of writing at 100k decisions a transaction), small enough
// that other writers wait for the lock well within their busy timeout.
constexpr uint64_t kRecordsPerTransaction = 10000;
constexpr std::string_view kImportWork = "import";

// The write transactions of one import: opened on first use, committed
// every kRecordsPerTransaction records and at the end; each a guarded write
// of the import's pinned store (store/content_guard.h).
class Batch {
public:
    Batch(const store::CausalStore& store, sqlite::Connection& conn) : store_(store), conn_(conn) {}

    // Makes sure a write transaction is open, the chunk digest that matches
    // records to stored rows read before it (store/chunks.h). Error: the
    // begin's, the digest's, or kContentReplaced.
    Status open() {
        if (tx_) return Status::Ok();
        QV_TRY(tx, store::begin_chunk_write(conn_, [&] { return store::begin_guarded_write(store_, conn_); }));
        tx_.emplace(std::move(tx));
        return Status::Ok();
    }
    // Counts one record; commits when the batch is full.
    Status record_done() {
        if (!tx_ || ++records_ < kRecordsPerTransaction) return Status::Ok();
        return commit();
    }
    Status commit() {
        records_ = 0;
        if (!tx_) return Status::Ok();
        Status st = tx_->commit();
        tx_.reset();
        return st;
    }

private:
    const store::CausalStore& store_;
    sqlite::Connection& conn_;
    std::optional<sqlite::Transaction> tx_;
    uint64_t records_ = 0;
};

// Whether a commit of the store would hold the edge: a snapshot exports
// edges of confidence >= 0 and event time >= 0 only, so one outside those
// bounds would be lost by the next checkout without a word.
bool committable(const ReadEdge& e) { return e.confidence >= 0.0 && e.event_time >= 0; }

class Importer {
public:
    Importer(const store::CausalStore& store, sqlite::Connection& conn, const ImportOptions& options)
        : conn_(conn), options_(options), batch_(store, conn) {}

    Status apply(const ShareRecord& record) {
        return std::visit([this](const auto& r) { return apply_one(r); }, record);
    }
    Status finish() { return batch_.commit(); }
    const ImportReport& report() const { return report_; }

private:
    Status apply_one(const InvalidRecord&) {
        ++report_.skipped_invalid;
        return Status::Ok();
    }

    Status apply_one(const ReadChunk& c) {
        if (options_.dry_run) return Status::Ok();
        QV_CHECK(batch_.open());
        QV_CHECK(store::insert_chunk_if_absent(conn_, imported_chunk_id(c.text), c.text, c.created_at));
        return batch_.record_done();
    }

    Status apply_one(const ReadEdge& e) {
        if (!committable(e)) {
            ++report_.skipped_invalid;
            return Status::Ok();
        }
        if (!options_.dry_run) QV_CHECK(batch_.open());
        QV_TRY(ids, store::edge_ids_by_texts(conn_, e.from_text, e.to_text, e.relation, e.event_time));
        const std::optional<int64_t> existing = match(ids, claimed_edges_);
        if (!existing) {
            if (!options_.dry_run) {
                QV_TRY(id, insert_edge(e));
                claim(id, claimed_edges_);
            }
            ++report_.imported;
        } else if (options_.align) {
            if (!options_.dry_run) QV_CHECK(store::align_edge(conn_, *existing, e.confidence, e.valid_to));
            ++report_.aligned;
        } else {
            ++report_.skipped_duplicate;
        }
        return options_.dry_run ? Status::Ok() : batch_.record_done();
    }

    Status apply_one(const ReadMetaEdge& m) {
        if (!options_.dry_run) QV_CHECK(batch_.open());
        QV_TRY(ids, store::meta_edge_ids_by_texts(conn_, m.from_text, m.to_text, m.relation));
        const std::optional<int64_t> existing = match(ids, claimed_meta_edges_);
        if (existing && !options_.align) {
            ++report_.skipped_duplicate;
        } else if (existing) {
            if (!options_.dry_run) {
                QV_CHECK(store::align_meta_edge(conn_, *existing, m.confidence, m.valid_from, m.valid_to));
            }
            ++report_.aligned;
        } else {
            if (!options_.dry_run) {
                QV_TRY(id, insert_meta_edge(m));
                claim(id, claimed_meta_edges_);
            }
            ++report_.imported;
        }
        return options_.dry_run ? Status::Ok() : batch_.record_done();
    }

    // The row a record stands for among `ids` (ascending): the lowest, or
    // with keep_repeats the lowest no earlier record took, which it takes.
    std::optional<int64_t> match(const std::vector<int64_t>& ids, std::unordered_set<int64_t>& claimed) const {
        for (int64_t id : ids) {
            if (!options_.keep_repeats) return id;
            if (claimed.insert(id).second) return id;
        }
        return std::nullopt;
    }
    void claim(int64_t id, std::unordered_set<int64_t>& claimed) const {
        if (options_.keep_repeats) claimed.insert(id);
    }

    // The two chunks (created at the event time), then the edge; its id.
    Result<int64_t> insert_edge(const ReadEdge& e) {
        const std::string from_id = imported_chunk_id(e.from_text);
        const std::string to_id = imported_chunk_id(e.to_text);
        QV_CHECK(store::insert_chunk_if_absent(conn_, from_id, e.from_text, e.event_time));
        QV_CHECK(store::insert_chunk_if_absent(conn_, to_id, e.to_text, e.event_time));
        store::NewShareEdge row;
        if (options_.kept_ids != nullptr) {
            row.id = options_.kept_ids->edge_id(e.from_text, e.to_text, e.relation, e.event_time);
        }
        row.from_id = from_id;
        row.to_id = to_id;
        row.relation = e.relation;
        row.confidence = e.confidence;
        row.discovered_by = e.discovered_by;
        row.event_time = e.event_time;
        row.discovered_at = e.discovered_at;
        row.valid_to = e.valid_to;
        row.task_tag = options_.task_tag ? options_.task_tag : e.task_tag;
        row.outcome_polarity = e.outcome_polarity;
        return store::insert_share_edge(conn_, row);
    }

    // The two chunks (created at the discovery time), then the meta edge; its id.
    Result<int64_t> insert_meta_edge(const ReadMetaEdge& m) {
        const std::string from_id = imported_chunk_id(m.from_text);
        const std::string to_id = imported_chunk_id(m.to_text);
        QV_CHECK(store::insert_chunk_if_absent(conn_, from_id, m.from_text, m.discovered_at));
        QV_CHECK(store::insert_chunk_if_absent(conn_, to_id, m.to_text, m.discovered_at));
        store::NewShareMetaEdge row;
        if (options_.kept_ids != nullptr) row.id = options_.kept_ids->meta_edge_id(m.from_text, m.to_text, m.relation);
        row.from_id = from_id;
        row.to_id = to_id;
        row.relation = m.relation;
        row.pattern = m.pattern;
        row.confidence = m.confidence;
        row.discovered_at = m.discovered_at;
        row.valid_from = m.valid_from;
        row.valid_to = m.valid_to;
        row.strata_count = m.strata_count;
        row.strata = m.strata;
        row.confounded = m.confounded;
        row.simpson = m.simpson;
        return store::insert_share_meta_edge(conn_, row);
    }

    sqlite::Connection& conn_;
    const ImportOptions& options_;
    Batch batch_;
    ImportReport report_;
    std::unordered_set<int64_t> claimed_edges_;  // rows records of this import matched or wrote (keep_repeats)
    std::unordered_set<int64_t> claimed_meta_edges_;
};

}  // namespace

Result<ImportReport> import_records(const store::CausalStore& store_given, std::string_view text,
                                    const ImportOptions& options) {
    // Rows claimed in one batch are matched by id in the next.
    QV_TRY(store, store_given.pin_content(kImportWork));
    QV_TRY(pc, store.conn());
    const store::BulkWriteCache cache(*pc);
    Importer importer(store, *pc, options);
    ShareReader reader(text, clock::now_secs());
    for (;;) {
        auto next = reader.next();
        if (!next.ok()) {
            // What was applied before the failing line stays, as if each
            // statement had committed on its own.
            (void)importer.finish();
            return next.error();
        }
        if (!*next) break;
        Status st = importer.apply(**next);
        if (!st.ok()) {
            (void)importer.finish();
            return st.error();
        }
    }
    QV_CHECK(importer.finish());
    return importer.report();
}

}  // namespace qv::cli::commands::io
