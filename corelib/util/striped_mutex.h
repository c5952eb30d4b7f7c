// A fixed set of mutexes chosen by key: writers of one key (an agent's ref,
// one object name) run one after another, unrelated keys rarely wait on
// each other, and the memory stays bounded whatever keys callers bring.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "corelib/util/fnv.h"
#include "corelib/util/mutex.h"

namespace qv {

template <size_t N>
class StripedMutex {
public:
    // The mutex that guards `key`; the same key always gives the same one.
    Mutex& for_key(std::string_view key) { return stripes_[hash::fnv1a64(key) % N]; }

private:
    std::array<Mutex, N> stripes_;
};

}  // namespace qv
