#include "corelib/share/redact.h"

#include <optional>
#include <vector>

#include "corelib/util/text.h"

namespace qv::cli::commands::io {

namespace {

constexpr size_t kMinKeyRunBytes = 8;
constexpr size_t kMinBearerAlnum = 4;
constexpr std::string_view kBeginWord = "-----BEGIN";
constexpr std::string_view kEndWord = "-----END";
constexpr std::string_view kKeyLabelEnd = "KEY-----";
constexpr size_t kMinLabelEndBytes = 8;
constexpr size_t kLabelWordsAfterBoundary = 3;

bool is_alnum(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }

// Byte length of the run of key characters (letters, digits, "-", "_")
// that starts at `at`.
size_t key_run_bytes(std::string_view token, size_t at) {
    const std::u32string rest = text::to_u32(token.substr(at));
    size_t bytes = 0;
    std::string one;
    for (char32_t c : rest) {
        if (!(is_alnum(c) || c == U'-' || c == U'_')) break;
        one.clear();
        text::append_utf8(one, c);
        bytes += one.size();
    }
    return bytes;
}

// Rule 1: the key prefix at the start of the token, or right after "=", ":"
// or a quote inside it (API_KEY=sk-...), followed by 8+ bytes of key characters.
bool has_key(std::string_view token) {
    for (size_t at = token.find(kKeyPrefix); at != std::string_view::npos; at = token.find(kKeyPrefix, at + 1)) {
        const bool starts_value =
            at == 0 || token[at - 1] == '=' || token[at - 1] == ':' || token[at - 1] == '"' || token[at - 1] == '\'';
        if (starts_value && key_run_bytes(token, at + kKeyPrefix.size()) >= kMinKeyRunBytes) return true;
    }
    return false;
}

size_t alnum_count(std::string_view token) {
    size_t n = 0;
    for (char32_t c : text::to_u32(token)) n += is_alnum(c) ? 1 : 0;
    return n;
}

// Rule 3 on the lowercased token: 0 no match, 1 the token, 2 the token and
// the next one (the separator ends the token).
int password_marks(std::string_view token) {
    const std::string low = text::to_lower(token);
    size_t at = low.find("password");
    size_t len = 8;
    if (at == std::string::npos) {
        at = low.find("passwd");
        len = 6;
    }
    if (at == std::string::npos || at + len >= low.size()) return 0;
    const char sep = low[at + len];
    if (sep != '=' && sep != ':') return 0;
    return at + len + 1 == low.size() ? 2 : 1;
}

// The closing token of a boundary label: the first of the (up to three)
// tokens after `open` that ends as a key label does; none when absent.
std::optional<size_t> label_end(const std::vector<std::string>& tokens, size_t open) {
    for (size_t j = open + 1; j <= open + kLabelWordsAfterBoundary && j < tokens.size(); ++j) {
        if (tokens[j].size() >= kMinLabelEndBytes && text::ends_with(tokens[j], kKeyLabelEnd)) return j;
    }
    return std::nullopt;
}

// Rule 4: a private-key header at `i`; returns the last token of the block
// (through its END line, or the last token when the END line is missing).
std::optional<size_t> key_block_end(const std::vector<std::string>& tokens, size_t i) {
    if (tokens[i] != kBeginWord) return std::nullopt;
    auto header_end = label_end(tokens, i);
    if (!header_end) return std::nullopt;
    for (size_t k = *header_end + 1; k < tokens.size(); ++k) {
        if (tokens[k] != kEndWord) continue;
        if (auto footer_end = label_end(tokens, k)) return footer_end;
    }
    return tokens.size() - 1;
}

}  // namespace

Redaction redact_secrets(std::string_view text) {
    const std::vector<std::string> tokens = text::split_whitespace(text);
    std::vector<bool> marked(tokens.size(), false);
    uint64_t matches = 0;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string& token = tokens[i];
        if (has_key(token)) {
            marked[i] = true;
            ++matches;
            continue;
        }
        if (token == "Bearer") {
            if (i + 1 < tokens.size() && alnum_count(tokens[i + 1]) >= kMinBearerAlnum) {
                marked[i + 1] = true;
                ++matches;
            }
            continue;
        }
        if (int marks = password_marks(token)) {
            marked[i] = true;
            ++matches;
            if (marks == 2 && i + 1 < tokens.size()) marked[i + 1] = true;
        }
        if (auto last = key_block_end(tokens, i)) {
            for (size_t k = i; k <= *last; ++k) marked[k] = true;
            ++matches;
            i = *last;  // the block is one match; nothing inside it is read again
        }
    }
    if (matches == 0) return {std::string(text), 0};
    std::string out;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0) out += ' ';
        out += marked[i] ? kRedacted : std::string_view(tokens[i]);
    }
    return {std::move(out), matches};
}

}  // namespace qv::cli::commands::io
