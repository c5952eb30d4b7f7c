/*
 * Splits share text into lines and turns them into typed records, one for each call of next().
 * Chunks are both returned and remembered by id, because edges and meta edges name their ends by
 * id and get the texts from that table, so a chunk must come before the edges that use it. A line
 * that can't be used comes back as an invalid record for the caller to count, while an unsupported
 * header version is returned as an error.
 */
#include "corelib/share/share_reader.h"

#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "corelib/share/share_format.h"
#include "corelib/util/json.h"
#include "corelib/util/text.h"

namespace qv::cli::commands::io {

namespace {

using json::Json;

// A member of the wrong JSON type counts as absent.
const Json* member(const Json& obj, std::string_view key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> opt_string(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// A number written without fraction or exponent that fits a signed 64-bit
// integer (the parser keeps such numbers as integers; 1.0 is a float).
std::optional<int64_t> opt_integer(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (v == nullptr) return std::nullopt;
    // Tested before the signed case because an unsigned number also passes is_number_integer. The
    // range check makes 9223372036854775808, one above the largest int64_t, count as absent
    // instead of turning negative.
    if (v->is_number_unsigned()) {
        const auto u = v->get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<int64_t>();
    return std::nullopt;
}

// Integers are accepted too, so a confidence written as 1 reads as 1.0.
std::optional<double> opt_number(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<bool> opt_bool(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (v == nullptr || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

// A bad line yields a record, not an empty result, since next() passes over empty results and the
// line would go uncounted.
std::optional<ShareRecord> invalid_record() { return ShareRecord(InvalidRecord{}); }

bool is_plain_ascii(unsigned char c) { return c > 0x20 && c < 0x80; }

// Rule 1: one carriage return dropped, then Unicode white space trimmed.
std::string_view trim_line(std::string_view line, std::string& scratch) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return line;
    // With a plain character at both ends there is nothing to trim, so the usual line needs no
    // copy. Bytes from 0x80 up take the slower path, as they may belong to Unicode white space.
    if (is_plain_ascii(static_cast<unsigned char>(line.front())) &&
        is_plain_ascii(static_cast<unsigned char>(line.back()))) {
        return line;
    }
    // The returned view now points into scratch, which must outlive it and stay unchanged while it
    // is in use.
    scratch = text::trim(line);
    return scratch;
}

}  // namespace

// The text is viewed, not copied, and must outlive the reader. One fixed now gives all records
// without a discovery time the same one.
ShareReader::ShareReader(std::string_view text, int64_t now) : rest_(text), now_(now) {}

// The end is tracked by done_, not by an empty rest_: "a\n" gives "a", then an empty line, then
// nothing.
std::optional<std::string_view> ShareReader::next_line() {
    if (done_) return std::nullopt;
    const size_t lf = rest_.find('\n');
    std::string_view line = rest_.substr(0, lf);
    if (lf == std::string_view::npos) {
        done_ = true;
        rest_ = {};
    } else {
        rest_.remove_prefix(lf + 1);
    }
    return line;
}

// The view refers to the table's own string, so it holds only until a later chunk with the same id
// replaces that text.
std::optional<std::string_view> ShareReader::chunk_text(const std::string& id) const {
    auto it = chunks_.find(id);
    if (it == chunks_.end()) return std::nullopt;
    return std::string_view(it->second);
}

Result<std::optional<ShareRecord>> ShareReader::next() {
    std::string scratch;
    while (auto raw = next_line()) {
        std::string_view line = trim_line(*raw, scratch);
        if (line.empty()) continue;
        QV_TRY(record, read_line(line));
        // An empty record here means a valid header, so reading goes on; an empty result from
        // next() itself means the end of the text.
        if (record) return record;
    }
    return std::optional<ShareRecord>();
}

// One non-blank line: a record, nothing (a valid header), or the format error.
Result<std::optional<ShareRecord>> ShareReader::read_line(std::string_view line) {
    auto parsed = json::parse_strict(line);
    if (!parsed.ok() || !parsed->is_object()) return invalid_record();
    const Json& obj = *parsed;
    const auto type = opt_string(obj, "type");
    if (!type) return invalid_record();

    if (*type == kTypeHeader) {
        const Json* version = member(obj, "format_version");
        // An empty optional is unequal to any number, so a missing version, "1" as a string and
        // 1.0 are all refused along with other integers.
        if (opt_integer(obj, "format_version") != kShareFormatVersion) {
            return Error(fmt::format("unsupported format_version {} (expected {})",
                                     version == nullptr ? std::string("null") : json::dump(*version),
                                     kShareFormatVersion));
        }
        return std::optional<ShareRecord>();
    }

    if (*type == kTypeChunk) {
        auto id = opt_string(obj, "id");
        auto chunk_text = opt_string(obj, "text");
        if (!id || !chunk_text) return invalid_record();
        // The record is filled before the next statement moves both strings into the table. A
        // repeated id overwrites the earlier text, which affects only the edges that follow.
        ReadChunk c{*id, *chunk_text, opt_integer(obj, "created_at").value_or(0)};
        chunks_.insert_or_assign(std::move(*id), std::move(*chunk_text));
        return std::optional<ShareRecord>(std::move(c));
    }

    if (*type != kTypeEdge && *type != kTypeMetaEdge) return invalid_record();
    auto from_id = opt_string(obj, "from_id");
    auto to_id = opt_string(obj, "to_id");
    auto relation = opt_string(obj, "relation");
    if (!from_id || !to_id || !relation) return invalid_record();
    auto from_text = chunk_text(*from_id);
    auto to_text = chunk_text(*to_id);
    // An id that no earlier line defined makes the edge invalid, even if its chunk comes later.
    if (!from_text || !to_text) return invalid_record();

    if (*type == kTypeEdge) {
        ReadEdge e;
        e.from_text = *from_text;
        e.to_text = *to_text;
        e.relation = std::move(*relation);
        // From here on, missing or mistyped members get a default or stay empty instead of making
        // the line invalid.
        e.confidence = opt_number(obj, "confidence").value_or(0.5);
        e.event_time = opt_integer(obj, "event_time").value_or(0);
        e.discovered_at = opt_integer(obj, "discovered_at").value_or(now_);
        e.valid_to = opt_integer(obj, "valid_to");
        e.task_tag = opt_string(obj, "task_tag");
        // Assigned only when present, so that the default set by ReadEdge otherwise stays.
        if (auto by = opt_string(obj, "discovered_by")) e.discovered_by = std::move(*by);
        e.outcome_polarity = opt_string(obj, "outcome_polarity");
        return std::optional<ShareRecord>(std::move(e));
    }

    ReadMetaEdge m;
    m.from_text = *from_text;
    m.to_text = *to_text;
    m.relation = std::move(*relation);
    m.pattern = opt_string(obj, "pattern");
    m.confidence = opt_number(obj, "confidence").value_or(0.5);
    m.discovered_at = opt_integer(obj, "discovered_at").value_or(now_);
    // Must come after discovered_at is settled, as it falls back to it: with discovered_at 700 and
    // no valid_from, the meta edge is valid from 700.
    m.valid_from = opt_integer(obj, "valid_from").value_or(m.discovered_at);
    m.valid_to = opt_integer(obj, "valid_to");
    m.strata_count = opt_integer(obj, "strata_count");
    m.strata = opt_string(obj, "strata");
    m.confounded = opt_bool(obj, "confounded");
    m.simpson = opt_bool(obj, "simpson");
    return std::optional<ShareRecord>(std::move(m));
}

}  // namespace qv::cli::commands::io
