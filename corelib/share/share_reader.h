// Reading the share format line by line, by the rules every reader follows:
// blank lines are passed over, a line that is not a usable record counts as
// invalid and reading goes on, a header must say format_version 1 (the only
// error that stops a read), and an edge or meta edge names only chunks of
// records read before it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "corelib/util/result.h"

// Namespace commands::io: the name the export and import commands give these
// functions, kept where every front end and the snapshot commands reach them.
namespace qv::cli::commands::io {

// A chunk record: its id and text as written.
struct ReadChunk {
    std::string id;
    std::string text;
    int64_t created_at = 0;
};

// An edge record with its endpoints resolved to chunk texts and the
// defaults of absent members applied. The text views stay valid until the
// next call of ShareReader::next.
struct ReadEdge {
    std::string_view from_text;
    std::string_view to_text;
    std::string relation;
    double confidence = 0.5;
    int64_t event_time = 0;
    int64_t discovered_at = 0;  // default: the reader's "now"
    std::optional<int64_t> valid_to;
    std::optional<std::string> task_tag;
    std::string discovered_by = "llm_inferred";
    std::optional<std::string> outcome_polarity;
};

// A meta-edge record, resolved and defaulted likewise.
struct ReadMetaEdge {
    std::string_view from_text;
    std::string_view to_text;
    std::string relation;
    std::optional<std::string> pattern;
    double confidence = 0.5;
    int64_t discovered_at = 0;  // default: the reader's "now"
    int64_t valid_from = 0;     // default: discovered_at
    std::optional<int64_t> valid_to;
    std::optional<int64_t> strata_count;
    std::optional<std::string> strata;
    std::optional<bool> confounded;
    std::optional<bool> simpson;
};

// A line that is no usable record (counted as skipped-invalid).
struct InvalidRecord {};

using ShareRecord = std::variant<ReadChunk, ReadEdge, ReadMetaEdge, InvalidRecord>;

class ShareReader {
public:
    // Reads `text` (kept by reference: it must outlive the reader); `now`
    // is the default of absent discovery times.
    ShareReader(std::string_view text, int64_t now);

    // The next record, passing over blank lines and valid headers; nullopt
    // at the end. Error: "unsupported format_version {} (expected 1)" for a
    // header with any other value (its compact JSON text, null when absent).
    Result<std::optional<ShareRecord>> next();

private:
    std::optional<std::string_view> next_line();
    Result<std::optional<ShareRecord>> read_line(std::string_view line);
    std::optional<std::string_view> chunk_text(const std::string& id) const;

    std::string_view rest_;
    bool done_ = false;
    int64_t now_ = 0;
    // Chunk id as written -> text as written; a repeated id takes the later text.
    std::unordered_map<std::string, std::string> chunks_;
};

}  // namespace qv::cli::commands::io
