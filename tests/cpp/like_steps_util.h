// The most steps corelib/sqlite/like_pattern.h allows one match to take, for
// tests that count the matcher's work (sqlite::like_work).
#pragma once

#include <cmath>
#include <cstddef>
#include <string>

namespace qv::testing_like {

// 3·(p + t), or 9·(p + t)·(log2(p + 1) + 4) when a segment of more than 64
// characters between the pattern's "%" signs holds a "_" (p, t: the bytes
// of the pattern and of the text).
inline double like_step_bound(const std::string& pattern, size_t text_bytes) {
    bool long_wild = false;
    size_t run = 0;  // characters of the segment so far
    bool wild = false;
    for (const char c : pattern + "%") {
        if (c == '%') {
            long_wild = long_wild || (wild && run > 64);
            run = 0;
            wild = false;
        } else {
            run += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
            wild = wild || c == '_';
        }
    }
    const double sum = static_cast<double>(pattern.size() + text_bytes);
    return long_wild ? 9 * sum * (std::log2(static_cast<double>(pattern.size()) + 1) + 4) : 3 * sum;
}

}  // namespace qv::testing_like
