// Import: share-format text into a store. Chunks go in under their share
// ids; edges and meta edges that the store already holds (found by their
// chunk texts, plus relation, plus event time for edges) are skipped, or
// with alignment take the record's confidence and validity. import_records
// works on text in memory and does no file or terminal work; the snapshot
// sync calls it too (with alignment on pull, into a fresh store on checkout).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corelib/share/kept_ids.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

// Namespace commands::io: the name the export and import commands give these
// functions, kept where every front end and the snapshot commands reach them.
namespace qv::cli::commands::io {

// Counts of one import.
struct ImportReport {
    uint64_t imported = 0;           // edges and meta edges inserted (dry run: would be)
    uint64_t aligned = 0;            // existing ones overwritten from the file (dry run: would be)
    uint64_t skipped_duplicate = 0;  // existing ones left alone (alignment off)
    uint64_t skipped_invalid = 0;    // lines that are no usable record, and edges a commit
                                     // would leave out (confidence < 0, event time < 0)
};

struct ImportOptions {
    std::optional<std::string> task_tag;  // replaces the tag of every inserted edge
    bool dry_run = false;                 // look up and count, write nothing
    bool align = false;                   // overwrite existing edges' state
    // A record is matched only to a row that no earlier record of this
    // import matched or wrote: one that repeats an earlier record (a
    // snapshot holds a lesson's retired copy beside its live one) takes the
    // next such row, else a row of its own. Snapshots set it, so every copy
    // keeps its state; the import command keeps one row per text. Not with
    // dry_run.
    bool keep_repeats = false;
    // When given, every inserted edge and meta edge takes its id from here
    // (a rebuild keeping the ids of the database it replaces). With
    // keep_repeats, into a store holding no edges or meta edges.
    KeptIds* kept_ids = nullptr;
};

// Reads `text` by the share reading rules and applies each record in file
// order. Writes are grouped in transactions of a bounded number of records
// on one pooled connection; when a record fails, everything before it (and
// the failing record's own chunks) is committed and its error returned.
// The store's content is pinned first, unless the caller pinned it
// (store/content_guard.h): once a checkout or restore has replaced it, the
// next transaction is refused and the import ends with kContentReplaced.
// Error: "unsupported format_version {} (expected 1)", or the store's (a
// CHECK error for a relation or polarity outside the allowed values).
Result<ImportReport> import_records(const store::CausalStore& store, std::string_view text,
                                    const ImportOptions& options);

}  // namespace qv::cli::commands::io
