#include "corelib/util/url.h"

#include "corelib/util/text.h"

namespace qv::url {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]);
            int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::string percent_encode_segment(std::string_view s) {
    constexpr std::string_view kHex = "0123456789ABCDEF";
    const bool dots_only = s == "." || s == "..";
    std::string out;
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                           b == '_' || b == '~' || (b == '.' && !dots_only);
        if (plain) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
        }
    }
    return out;
}

namespace {

std::string form_component(std::string_view s) {
    std::string plus_as_blank(s);
    for (char& c : plus_as_blank)
        if (c == '+') c = ' ';
    std::string bytes = percent_decode(plus_as_blank);
    if (text::is_valid_utf8(bytes)) return bytes;
    return text::from_u32(text::to_u32(bytes));
}

}  // namespace

std::map<std::string, std::string> form_decode(std::string_view query) {
    std::map<std::string, std::string> out;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        std::string_view name = pair.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        out.insert_or_assign(form_component(name), form_component(value));
    }
    return out;
}

}  // namespace qv::url
