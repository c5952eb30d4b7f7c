// Big-endian integers as SQLite's file, log and log index headers store
// them (fileformat2.html, walformat.html). The caller has checked that the
// bytes are there.
#pragma once

#include <cstdint>

namespace qv::sqlite {

inline uint32_t u16_at(const unsigned char* p) { return (uint32_t{p[0]} << 8) | uint32_t{p[1]}; }

inline uint32_t u32_at(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace qv::sqlite
