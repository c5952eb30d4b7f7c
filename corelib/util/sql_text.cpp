#include "corelib/util/sql_text.h"

namespace qv::sql {

std::string placeholders(size_t n) {
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
    return out;
}

size_t padded_in_list_size(size_t n) {
    size_t size = 8;
    while (size < n) size *= 2;
    return size;
}

std::string numbered_placeholders(size_t first, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        out += '?';
        out += std::to_string(first + i);
    }
    return out;
}

}  // namespace qv::sql
