/*
 * Reads a store's causal layer either as the exporter's record lines with their counts, or as the
 * counts alone, taken by counting rows without building any line.
 */
#include "corelib/snapshot_repo/store_snapshot.h"

#include <utility>

#include "corelib/share/export.h"
#include "corelib/share/share_rows.h"

namespace qv::cli::commands::git {

Result<Snapshot> snapshot_records(const store::CausalStore& store) {
    const io::ExportOptions all{
        .task_tag = std::nullopt, .min_confidence = 0.0, .since = 0, .include_invalidated = true, .redact = false};
    QV_TRY(exported, io::export_records(store, all));
    Snapshot s;
    s.records = std::move(exported.lines);
    if (!s.records.empty()) s.records.erase(s.records.begin());  // the header line
    s.counts = {exported.edges, exported.meta_edges, exported.chunks};
    return s;
}

Result<Counts> snapshot_counts(const store::CausalStore& store) {
    QV_TRY(pc, store.conn());
    // The counts are taken inside one read transaction, so they describe one state of the database
    // even while another connection writes.
    QV_TRY(read, sqlite::Transaction::begin(*pc));
    QV_TRY(c, store::count_share_rows(*pc));
    return Counts{c.edges, c.meta_edges, c.chunks};
}

}  // namespace qv::cli::commands::git
