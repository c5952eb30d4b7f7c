// Export: the causal layer of a store, or a filtered part of it, as share
// lines, chunk texts redacted unless asked otherwise. export_records only
// reads the store and builds the lines in memory; the snapshot sync calls
// it too (invalidated edges included, no redaction, header line dropped).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corelib/store/store.h"
#include "corelib/util/result.h"

// Namespace commands::io: the name the export and import commands give these
// functions, kept where every front end and the snapshot commands reach them.
namespace qv::cli::commands::io {

// What an export writes. The first three filters apply to causal edges
// only; meta edges follow include_invalidated alone.
struct ExportOptions {
    std::optional<std::string> task_tag;  // edges of exactly this tag
    double min_confidence = 0.0;          // edges with confidence >= this
    int64_t since = 0;                    // edges with event_time >= this
    bool include_invalidated = false;     // else live edges and meta edges only
    bool redact = true;                   // chunk texts through redact_secrets
};

// What an export produced.
struct ExportResult {
    // Header, chunks (ascending share id), edges and meta edges (ascending
    // database id); no line feeds.
    std::vector<std::string> lines;
    uint64_t chunks = 0;
    uint64_t edges = 0;
    uint64_t meta_edges = 0;
    uint64_t redacted = 0;  // redaction matches over all chunk texts
};

// Builds the share lines of `store`. Both queries read one snapshot of the
// store (one read transaction on one pooled connection). Each distinct chunk
// text that an exported edge names is written once, under the share id of
// the text written (a redacted text gets the id of its redacted form), with
// the created_at of the first row that names it. Error: the store's
// (connection, statement, a column of an unexpected type); no partial result.
Result<ExportResult> export_records(const store::CausalStore& store, const ExportOptions& options);

}  // namespace qv::cli::commands::io
