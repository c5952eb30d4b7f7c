#include "cli/bench/seeded_shuffle.h"

#include <utility>

namespace qv::cli::bench {

uint64_t SplitMix64::next() {
    state_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::array<size_t, 6> shuffle_six(SplitMix64& rng) {
    std::array<size_t, 6> order = {0, 1, 2, 3, 4, 5};
    for (size_t i = order.size() - 1; i >= 1; --i) {
        const size_t j = static_cast<size_t>(rng.next() % (i + 1));
        std::swap(order[i], order[j]);
    }
    return order;
}

}  // namespace qv::cli::bench
