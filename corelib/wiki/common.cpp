/*
 * Maps relations to display styles, turns texts into slugs and quoted JSON strings, and writes
 * directories and files. Paths are checked against the database's own files before anything is
 * created or replaced. With Deferred writes the order is make_dir, write_text for each file, then
 * one sync_written.
 */
#include "corelib/wiki/common.h"

#include <system_error>

#include <fmt/format.h>

#include "corelib/util/files.h"
#include "corelib/util/fnv.h"
#include "corelib/util/json.h"
#include "corelib/util/text.h"
#include "corelib/wiki/wiki_export.h"

namespace qv::cli::commands {

namespace {

constexpr size_t kSlugChars = 60;
constexpr size_t kSlugBytes = 50;

constexpr RelationStyle kCaused{"\u2192", "#e74c3c", false};
constexpr RelationStyle kEnabled{"\u21d2", "#2ecc71", false};
constexpr RelationStyle kPrevented{"\u22a3", "#3498db", true};
constexpr RelationStyle kNoEffect{"\u00b7", "#95a5a6", false};
constexpr RelationStyle kOther{"\u2014", "#f39c12", false};

}  // namespace

const RelationStyle& relation_style(std::string_view relation) {
    if (relation == "caused") return kCaused;
    if (relation == "enabled") return kEnabled;
    if (relation == "prevented") return kPrevented;
    if (relation == "no_effect") return kNoEffect;
    return kOther;
}

Status make_dir(const std::filesystem::path& dir, const files::DatabaseFiles& own) {
    Status allowed = own.check_output(dir.empty() ? std::filesystem::path(".") : dir);
    if (!allowed.ok()) return allowed.error().context("write " + dir.string());
    // Nothing to create for the current directory, and create_directories reports an error for an
    // empty path.
    if (dir.empty()) return Status::Ok();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error(ec.message()).context("mkdir " + dir.string());
    return Status::Ok();
}

Status write_text(const std::filesystem::path& path, std::string_view text, const files::DatabaseFiles& own,
                  files::Durability durability) {
    Status st = own.check_output(path);
    // Runs only when the check passed; a refusal and a failed write share the error context below.
    if (st.ok()) st = files::replace_file(path, text, files::FileMode::KeepOrUmask, durability);
    if (!st.ok()) return st.error().context("write " + path.string());
    return Status::Ok();
}

Status sync_written(const std::filesystem::path& dir) {
    Status st = files::sync_filesystem(dir.empty() ? std::filesystem::path(".") : dir);
    if (!st.ok()) return st.error().context("sync " + dir.string());
    return Status::Ok();
}

std::string wiki_slug(std::string_view text) {
    std::u32string kept;
    for (char32_t c : text::to_u32(text::take_chars(text, kSlugChars))) {
        kept.push_back(text::is_alphabetic(c) || text::is_numeric(c) ? c : U' ');
    }
    std::string joined;
    for (const auto& piece : text::split_whitespace(text::from_u32(kept))) {
        if (!joined.empty()) joined += '-';
        joined += piece;
    }
    // Cut after lowercasing, which can change a character's length in bytes.
    std::string slug(text::take_bytes(text::to_lower(joined), kSlugBytes));
    // The hash covers the whole text, so texts that differ only past the cuts still get different
    // slugs, barring a collision. "Foo, bar!" gives "foo-bar-" plus 8 to 16 hex digits; a text
    // with no letters or digits gives "-" plus the hash.
    return fmt::format("{}-{:08x}", slug, hash::fnv1a64(text));
}

std::string json_quote(std::string_view text) {
    std::string quoted;
    json::append_quoted(quoted, text);
    std::string out;
    out.reserve(quoted.size());
    for (char c : quoted) {
        // Keeps a "</script>" in the text from closing an inline script; a JSON parser reads the
        // escape back as "<".
        if (c == '<') {
            out += "\\u003c";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace qv::cli::commands
