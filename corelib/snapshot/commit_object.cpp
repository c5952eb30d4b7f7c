#include "corelib/snapshot/commit_object.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "corelib/util/digest.h"
#include "corelib/util/json.h"

namespace qv::snapshot {

namespace {

using json::Json;

Error meta_error(std::string reason) {
    return Error(std::move(reason)).context("commit object meta line is not valid JSON (corrupt object)");
}

Result<const Json*> member(const Json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end()) return meta_error(fmt::format("missing field `{}`", name));
    return &*it;
}

Result<std::string> string_member(const Json& obj, const char* name) {
    QV_TRY(v, member(obj, name));
    if (!v->is_string()) return meta_error(fmt::format("invalid type for `{}`: expected a string", name));
    return v->get<std::string>();
}

Result<int64_t> i64_member(const Json& obj, const char* name) {
    QV_TRY(v, member(obj, name));
    if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
        return static_cast<int64_t>(v->get<uint64_t>());
    }
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
    return meta_error(fmt::format("invalid value for `{}`: expected a signed 64-bit integer", name));
}

Result<uint64_t> u64_member(const Json& obj, const char* name) {
    QV_TRY(v, member(obj, name));
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
    return meta_error(fmt::format("invalid value for `{}`: expected an unsigned 64-bit integer", name));
}

Result<CommitMeta> parse_meta(std::string_view line) {
    auto parsed = json::parse_strict(line);
    if (!parsed.ok()) return meta_error(parsed.error().to_string());
    const Json& j = *parsed;
    if (!j.is_object()) return meta_error("invalid type: expected an object");
    CommitMeta m;
    QV_TRY(version, i64_member(j, "format_version"));
    QV_TRY(hash, string_member(j, "hash"));
    m.format_version = version;
    m.hash = std::move(hash);
    if (auto it = j.find("parent"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return meta_error("invalid type for `parent`: expected a string or null");
        m.parent = it->get<std::string>();
    }
    QV_TRY(message, string_member(j, "message"));
    QV_TRY(agent, string_member(j, "agent_id"));
    QV_TRY(created, i64_member(j, "created_at"));
    QV_TRY(counts, member(j, "counts"));
    if (!counts->is_object()) return meta_error("invalid type for `counts`: expected an object");
    QV_TRY(edges, u64_member(*counts, "edges"));
    QV_TRY(meta_edges, u64_member(*counts, "meta_edges"));
    QV_TRY(chunks, u64_member(*counts, "chunks"));
    m.message = std::move(message);
    m.agent_id = std::move(agent);
    m.created_at = created;
    m.counts = {edges, meta_edges, chunks};
    return m;
}

// Lines end at "\n" with one "\r" before it dropped; a final "\n" opens no
// further line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// Parses the meta line and checks the body's hash against it and the name;
// the record lines go to `records` when asked for.
Result<CommitMeta> verify_object(std::string_view text, std::string_view name, std::vector<std::string>* records) {
    if (!is_commit_hash(name)) return Error(fmt::format("invalid commit hash: {}", name));
    if (text.empty()) return Error("empty commit object");
    const size_t first_end = text.find('\n');
    std::string_view first = text.substr(0, first_end);
    if (first_end != std::string_view::npos && first.ends_with('\r')) first.remove_suffix(1);
    QV_TRY(meta, parse_meta(first));
    // Without carriage returns the body is the text after the meta line less
    // its final line feed: it is hashed in place, and split only when the
    // records are wanted.
    std::string_view body = first_end == std::string_view::npos ? std::string_view() : text.substr(first_end + 1);
    if (body.ends_with('\n')) body.remove_suffix(1);
    const bool crlf = body.find('\r') != std::string_view::npos;
    std::vector<std::string> kept;
    std::vector<std::string>& lines = records != nullptr ? *records : kept;
    if (records != nullptr || crlf) {
        const std::vector<std::string_view> all = split_lines(text);
        lines.reserve(all.size() - 1);
        for (size_t i = 1; i < all.size(); ++i) lines.emplace_back(all[i]);
    }
    const std::string actual = crlf ? snapshot_hash(lines) : body_hash(body);
    if (actual != meta.hash || actual != name) {
        return Error(
            fmt::format("commit {} failed integrity check (hash mismatch: object corrupted)", short_hash(name)));
    }
    return meta;
}

}  // namespace

std::string join_records(const std::vector<std::string>& records) {
    size_t size = 0;
    for (const auto& r : records) size += r.size() + 1;
    std::string out;
    out.reserve(size);
    for (size_t i = 0; i < records.size(); ++i) {
        if (i != 0) out += '\n';
        out += records[i];
    }
    return out;
}

std::string body_hash(std::string_view body) { return digest::to_hex(digest::sha256(body)); }

std::string snapshot_hash(const std::vector<std::string>& records) { return body_hash(join_records(records)); }

bool is_commit_hash(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

std::string_view short_hash(std::string_view hash) { return hash.substr(0, 8); }

std::string build_commit_object(const CommitMeta& meta, std::string_view body) {
    json::OJson line = json::OJson::object();
    line["format_version"] = meta.format_version;
    line["hash"] = meta.hash;
    line["parent"] = meta.parent ? json::OJson(*meta.parent) : json::OJson(nullptr);
    line["message"] = meta.message;
    line["agent_id"] = meta.agent_id;
    line["created_at"] = meta.created_at;
    line["counts"] = {
        {"edges", meta.counts.edges}, {"meta_edges", meta.counts.meta_edges}, {"chunks", meta.counts.chunks}};
    std::string out = json::dump(line);
    out += '\n';
    out += body;
    out += '\n';
    return out;
}

Result<Commit> parse_commit_object(std::string_view text, std::string_view name) {
    Commit c;
    QV_TRY(meta, verify_object(text, name, &c.records));
    c.meta = std::move(meta);
    return c;
}

Result<CommitMeta> verify_commit_object(std::string_view text, std::string_view name) {
    return verify_object(text, name, nullptr);
}

}  // namespace qv::snapshot
