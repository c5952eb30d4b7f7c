// The seeded generator of the benchmarks' scenarios: SplitMix64 and the
// Fisher–Yates shuffle of six entries that the compaction sessions and the
// trap world both draw from, so one seed always gives one scenario.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qv::cli::bench {

// SplitMix64: each draw adds 0x9E3779B97F4A7C15 to the state and returns the
// mixed state (all arithmetic modulo 2^64).
class SplitMix64 {
public:
    explicit SplitMix64(uint64_t seed) : state_(seed) {}
    uint64_t next();

private:
    uint64_t state_;
};

// The entries 0..5 shuffled from the top: for i = 5 down to 1, the next draw
// r picks j = r mod (i + 1) and entries i and j swap. Exactly five draws.
std::array<size_t, 6> shuffle_six(SplitMix64& rng);

}  // namespace qv::cli::bench
