/*
 * Renders header values and store rows as share lines and derives the chunk ids that those lines
 * refer to. Each render function is one chain of CompactLine calls that writes members exactly as
 * called, so a new member must be put at its sorted place by hand. Any change to a key, its place
 * or a value's form changes the bytes of the line.
 */
#include "corelib/share/share_format.h"

#include <fmt/format.h>

#include "corelib/share/line_writer.h"
#include "corelib/util/fnv.h"

namespace qv::cli::commands::io {

// Zero padding gives each id the same length: a hash of 255 becomes "imp00000000000000ff".
std::string share_id_of_hash(uint64_t text_hash) { return fmt::format("imp{:016x}", text_hash); }

std::string imported_chunk_id(std::string_view text) { return share_id_of_hash(hash::fnv1a64(text)); }

std::string render_header(int64_t exported_at) {
    return CompactLine()
        .i64("exported_at", exported_at)
        .i64("format_version", kShareFormatVersion)
        .str("source", kShareSource)
        .str("type", kTypeHeader)
        .finish();
}

std::string render_chunk(std::string_view id, std::string_view text, int64_t created_at) {
    return CompactLine().i64("created_at", created_at).str("id", id).str("text", text).str("type", kTypeChunk).finish();
}

// Absent optional values are written as null rather than left out, so each edge line has the same
// eleven members. The reader takes null as absent again.
std::string render_edge(const store::ShareEdgeRow& e, std::string_view from_id, std::string_view to_id) {
    return CompactLine()
        .real("confidence", e.confidence)
        .i64("discovered_at", e.discovered_at)
        .str("discovered_by", e.discovered_by)
        .i64("event_time", e.event_time)
        .str("from_id", from_id)
        .opt_str("outcome_polarity", e.outcome_polarity)
        .str("relation", e.relation)
        .opt_str("task_tag", e.task_tag)
        .str("to_id", to_id)
        .str("type", kTypeEdge)
        .opt_i64("valid_to", e.valid_to)
        .finish();
}

// The two flags have three states: null keeps "not known" apart from false, and the reader
// restores the difference.
std::string render_meta_edge(const store::ShareMetaEdgeRow& m, std::string_view from_id, std::string_view to_id) {
    return CompactLine()
        .real("confidence", m.confidence)
        .opt_bool("confounded", m.confounded)
        .i64("discovered_at", m.discovered_at)
        .str("from_id", from_id)
        .opt_str("pattern", m.pattern)
        .str("relation", m.relation)
        .opt_bool("simpson", m.simpson)
        .opt_str("strata", m.strata)
        .opt_i64("strata_count", m.strata_count)
        .str("to_id", to_id)
        .str("type", kTypeMetaEdge)
        .opt_i64("valid_from", m.valid_from)
        .opt_i64("valid_to", m.valid_to)
        .finish();
}

}  // namespace qv::cli::commands::io
