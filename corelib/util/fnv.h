// FNV-1a 64-bit: the content-derived identifiers of the system (chunk
// signatures, imported chunk ids, note names, tenant database names).
#pragma once

#include <cstdint>
#include <string_view>

namespace qv::hash {

inline constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// Folds `bytes` into a running FNV-1a state (start from kFnvOffsetBasis).
inline constexpr uint64_t fnv1a64_update(uint64_t h, std::string_view bytes) {
    for (unsigned char c : bytes) {
        h ^= c;
        h *= kFnvPrime;
    }
    return h;
}

inline constexpr uint64_t fnv1a64(std::string_view bytes) { return fnv1a64_update(kFnvOffsetBasis, bytes); }

}  // namespace qv::hash
