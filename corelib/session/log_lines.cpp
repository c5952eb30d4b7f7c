#include "corelib/session/log_lines.h"

#include <fmt/format.h>

#include "corelib/util/file.h"
#include "corelib/util/text.h"

namespace qv::session::lines {

namespace {

// True when every character of `line` has the White_Space property. Most
// lines start with "{" or "[", which answers at the first byte.
bool is_blank(std::string_view line) {
    for (size_t i = 0; i < line.size();) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x80) {
            if (!text::is_whitespace(c)) return false;
            ++i;
            continue;
        }
        size_t end = i + 1;
        while (end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) ++end;
        const std::u32string cp = text::to_u32(line.substr(i, end - i));
        for (char32_t ch : cp)
            if (!text::is_whitespace(ch)) return false;
        i = end;
    }
    return true;
}

}  // namespace

Status check_file_input(const SessionInput& input, const char* refusal) {
    if (input.form != SessionInput::Form::File) return Error(fmt::format(fmt::runtime(refusal), input.path.string()));
    if (!file::has_metadata(input.path)) return Error(fmt::format(fmt::runtime(kMsgFileNotFound), input.path.string()));
    return Status::Ok();
}

Result<std::string> read_log(const std::filesystem::path& path) {
    QV_TRY(bytes, file::read_bytes(path));
    const size_t valid = text::valid_utf8_prefix(bytes);
    if (valid == bytes.size()) return bytes;
    const std::string_view rest = std::string_view(bytes).substr(valid);
    if (!text::is_truncated_utf8(rest)) {
        return Error(fmt::format("cannot read {}: invalid UTF-8 at byte {}", path.string(), valid));
    }
    // Drop the unfinished last line whole; the lines before it are intact.
    const size_t last_lf = std::string_view(bytes).substr(0, valid).rfind('\n');
    bytes.resize(last_lf == std::string_view::npos ? 0 : last_lf + 1);
    return bytes;
}

void for_each_line(std::string_view text, const std::function<void(std::string_view)>& on_line) {
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        std::string_view line;
        if (lf == std::string_view::npos) {
            line = text.substr(start);
            start = text.size();
        } else {
            line = text.substr(start, lf - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            start = lf + 1;
        }
        if (!is_blank(line)) on_line(line);
    }
}

Status for_each_record(const std::filesystem::path& path, std::initializer_list<std::string_view> strict_fields,
                       const std::function<void(const json::Json&)>& on_record) {
    QV_TRY(text, read_log(path));
    for_each_line(text, [&](std::string_view line) {
        // The JSON parser would skip a leading byte-order mark; it is not JSON
        // white space, so such a line does not parse.
        if (text::starts_with(line, "\xEF\xBB\xBF")) return;
        auto value = json::parse_strict_fields(line, strict_fields);
        if (value.ok()) on_record(*value);
    });
    return Status::Ok();
}

void keep_assistant_text(std::vector<std::string>& texts, std::string_view text) {
    if (text.size() >= kMinAssistantTextBytes) texts.emplace_back(text);
}

}  // namespace qv::session::lines
