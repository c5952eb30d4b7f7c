#include "corelib/util/text.h"

#include <algorithm>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace qv::text {

namespace {

// Decodes the scalar at `i` (advancing it); invalid sequences yield U+FFFD.
inline char32_t next(std::string_view s, size_t& i) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t len = static_cast<int32_t>(s.size());
    int32_t j = static_cast<int32_t>(i);
    UChar32 c;
    U8_NEXT(p, j, len, c);
    i = static_cast<size_t>(j);
    return c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c);
}

bool all_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

size_t char_count(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
        } else {
            next(s, i);
        }
        ++n;
    }
    return n;
}

std::string take_chars(std::string_view s, size_t n) {
    size_t i = 0;
    for (size_t k = 0; k < n && i < s.size(); ++k) next(s, i);
    return std::string(s.substr(0, i));
}

std::string truncate_chars(std::string_view s, size_t max) {
    if (char_count(s) <= max) return std::string(s);
    std::string out = max > 0 ? take_chars(s, max - 1) : std::string();
    out += "\xE2\x80\xA6";  // …
    return out;
}

std::string take_chars_ellipsis(std::string_view s, size_t n) {
    size_t i = 0;
    for (size_t k = 0; k < n && i < s.size(); ++k) next(s, i);
    if (i >= s.size()) return std::string(s);
    std::string out(s.substr(0, i));
    out += "\xE2\x80\xA6";  // …
    return out;
}

std::string_view take_bytes(std::string_view s, size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    size_t end = max_bytes;
    // Back over continuation bytes to the start of the cut sequence.
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

std::string take_bytes_ellipsis(std::string_view s, size_t max_bytes) {
    if (s.size() <= max_bytes) return std::string(s);
    std::string out(take_bytes(s, max_bytes));
    out += "\xE2\x80\xA6";  // …
    return out;
}

std::string trim(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t j = begin;
        if (!is_whitespace(next(s, j))) break;
        begin = j;
    }
    size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last sequence.
        const auto* p = reinterpret_cast<const uint8_t*>(s.data());
        int32_t j = static_cast<int32_t>(end);
        UChar32 c;
        U8_PREV(p, static_cast<int32_t>(begin), j, c);
        if (c < 0 || !is_whitespace(static_cast<char32_t>(c))) break;
        end = static_cast<size_t>(j);
    }
    return std::string(s.substr(begin, end - begin));
}

std::vector<std::string> split_whitespace(std::string_view s) {
    std::vector<std::string> out;
    size_t start = 0;
    bool in_piece = false;
    for (size_t i = 0; i < s.size();) {
        size_t at = i;
        bool ws = is_whitespace(next(s, i));
        if (ws && in_piece) {
            out.emplace_back(s.substr(start, at - start));
            in_piece = false;
        } else if (!ws && !in_piece) {
            start = at;
            in_piece = true;
        }
    }
    if (in_piece) out.emplace_back(s.substr(start));
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out += sep;
        out += parts[i];
    }
    return out;
}

std::string to_lower(std::string_view s) {
    if (all_ascii(s)) return ascii_lower(s);
    // UTF-8 -> UTF-16 (invalid sequences become U+FFFD), lowercase, and back.
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = static_cast<int32_t>(s.size());
    std::u16string in(s.size(), u'\0');
    int32_t in_len = 0;
    u_strFromUTF8WithSub(in.data(), n, &in_len, s.data(), n, 0xFFFD, nullptr, &err);
    if (U_FAILURE(err)) return ascii_lower(s);
    // Full mappings can grow a string; a second call gets the exact size.
    std::u16string low(static_cast<size_t>(in_len) + 16, u'\0');
    err = U_ZERO_ERROR;
    int32_t low_len = u_strToLower(low.data(), static_cast<int32_t>(low.size()), in.data(), in_len, "", &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        low.assign(static_cast<size_t>(low_len), u'\0');
        err = U_ZERO_ERROR;
        low_len = u_strToLower(low.data(), low_len, in.data(), in_len, "", &err);
    }
    if (U_FAILURE(err)) return ascii_lower(s);
    std::string out(static_cast<size_t>(low_len) * 3, '\0');
    int32_t out_len = 0;
    err = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &out_len, low.data(), low_len, 0xFFFD, nullptr,
                       &err);
    if (U_FAILURE(err)) return ascii_lower(s);
    out.resize(static_cast<size_t>(out_len));
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t len = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < len;) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(p, i, len, c);
        if (c < 0) return false;
    }
    return true;
}

size_t valid_utf8_prefix(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        // Eight ASCII bytes at a time: logs are mostly ASCII.
        while (i + 8 <= n) {
            uint64_t word;
            std::memcpy(&word, p + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        // One sequence, bounded to at most 4 bytes so the index stays in int32 range.
        const int32_t len = static_cast<int32_t>(std::min<size_t>(4, n - i));
        int32_t j = 0;
        UChar32 c;
        U8_NEXT(p + i, j, len, c);
        if (c < 0) return i;
        i += static_cast<size_t>(j);
    }
    return n;
}

bool is_truncated_utf8(std::string_view tail) {
    if (tail.empty() || tail.size() > 3) return false;
    const auto lead = static_cast<uint8_t>(tail[0]);
    const size_t need = lead >= 0xC2 && lead <= 0xDF   ? 2
                        : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                       : 0;
    if (need == 0 || tail.size() >= need) return false;
    // Complete the sequence with each kind of continuation byte; some completion
    // must be valid (the second byte's range depends on the lead byte).
    static constexpr uint8_t kFill[] = {0x80, 0x90, 0xA0, 0xBF};
    std::string probe(tail);
    const size_t missing = need - tail.size();
    for (size_t combo = 0; combo < (size_t{1} << (2 * missing)); ++combo) {
        probe.resize(tail.size());
        for (size_t k = 0; k < missing; ++k) probe.push_back(static_cast<char>(kFill[(combo >> (2 * k)) & 3]));
        if (valid_utf8_prefix(probe) == probe.size()) return true;
    }
    return false;
}

std::string escape_bytes(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    auto escape = [&](unsigned char b) {
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xf];
    };
    while (!s.empty()) {
        const std::string_view valid = s.substr(0, valid_utf8_prefix(s));
        for (const char c : valid) {
            const auto b = static_cast<unsigned char>(c);
            if (b < 0x20 || b == 0x7f) {
                escape(b);
            } else {
                out += c;
            }
        }
        s.remove_prefix(valid.size());
        if (s.empty()) break;
        escape(static_cast<unsigned char>(s.front()));
        s.remove_prefix(1);
    }
    return out;
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_numeric(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER: return true;
        default: return false;
    }
}

bool is_whitespace(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::u32string to_u32(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) out.push_back(next(s, i));
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string from_u32(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
}

}  // namespace qv::text
