#include "corelib/util/dont_care_search.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

#include "corelib/util/random.h"

namespace qv {

namespace {

// The largest pattern whose windows hold it whole: a window of the largest
// transform then still gives as many places as the pattern is long.
constexpr size_t kWholeMax = size_t{1} << (ntt::kMaxLog2 - 1);
// What a window holds of a longer pattern.
constexpr size_t kHeadOfLonger = size_t{1} << (ntt::kMaxLog2 - 2);

uint64_t splitmix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The process's random draw for the fingerprints: from the system's source,
// or, should it fail, from the clock and an address (the answers do not
// depend on it, only the chance of a false candidate).
struct Draw {
    uint64_t hash_xor;
    uint64_t hash_mul;  // odd
    uint64_t coefficients;
};

const Draw& draw() {
    static const Draw d = [] {
        uint64_t words[3] = {0, 0, 0};
        if (auto bytes = random::secure_bytes(sizeof(words)); bytes.ok()) {
            std::memcpy(words, bytes->data(), sizeof(words));
        } else {
            const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
            words[0] = splitmix64(now ^ reinterpret_cast<uintptr_t>(&words));
            words[1] = splitmix64(words[0]);
            words[2] = splitmix64(words[1]);
        }
        return Draw{words[0], words[1] | 1, words[2]};
    }();
    return d;
}

// A value's hash below kModulus: multiply-shift to 30 bits (two values
// meet with chance about 2⁻²⁹), then one subtraction.
inline uint32_t hash_value(uint32_t v, const Draw& d) {
    const auto h = static_cast<uint32_t>(((uint64_t{v} ^ d.hash_xor) * d.hash_mul) >> 34);
    return h >= ntt::kModulus ? h - ntt::kModulus : h;
}

unsigned log2_ceil(size_t n) { return n <= 1 ? 0 : static_cast<unsigned>(std::bit_width(n - 1)); }

// The texts a search reads, value by value.
struct Values {
    const uint32_t* data;
    size_t size;
    uint32_t operator[](size_t i) const { return data[i]; }
};
struct Bytes {
    const unsigned char* data;
    size_t size;
    uint32_t operator[](size_t i) const {
        const unsigned char b = data[i];
        return b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b;
    }
};

}  // namespace

DontCareScratch::DontCareScratch() = default;
DontCareScratch::~DontCareScratch() = default;

const ntt::Transform& DontCareScratch::transform(unsigned log2_size) {
    if (!transform_ || transform_->max_size() < (size_t{1} << log2_size)) {
        transform_ = std::make_unique<ntt::Transform>(log2_size);
    }
    return *transform_;
}

DontCareSearch::DontCareSearch(std::span<const uint32_t> pattern, uint32_t any)
    : pattern_(pattern),
      any_(any),
      head_(pattern.size() <= kWholeMax ? pattern.size() : kHeadOfLonger),
      kernels_(ntt::kMaxLog2 + 1) {}

DontCareSearch::~DontCareSearch() = default;

// cⱼ: random, and 0 where the pattern does not care.
uint32_t DontCareSearch::coefficient(size_t j) const {
    if (pattern_[j] == any_) return 0;
    return static_cast<uint32_t>(splitmix64(draw().coefficients + j) % ntt::kModulus);
}

template <typename Text>
bool DontCareSearch::matches_at(const Text& text, size_t at, uint64_t& steps) const {
    for (size_t j = 0; j < pattern_.size(); ++j) {
        if (pattern_[j] != any_ && pattern_[j] != text[at + j]) {
            steps += j + 1;
            return false;
        }
    }
    steps += pattern_.size();
    return true;
}

size_t DontCareSearch::find(std::span<const uint32_t> text, size_t from, size_t to, DontCareScratch& scratch,
                            uint64_t& steps) {
    return find_in(Values{text.data(), text.size()}, from, to, scratch, steps);
}

size_t DontCareSearch::find(LowerCasedBytes text, size_t from, size_t to, DontCareScratch& scratch, uint64_t& steps) {
    return find_in(Bytes{text.data, text.size}, from, to, scratch, steps);
}

template <typename Text>
size_t DontCareSearch::find_in(const Text& text, size_t from, size_t to, DontCareScratch& scratch, uint64_t& steps) {
    to = std::min(to, text.size);
    const size_t m = pattern_.size();
    if (from > to || to - from < m) return npos;
    const size_t last_place = to - m;
    // A direct look first, place by place, while its comparisons stay within
    // twice the pattern: a text that holds the pattern at once (a query cut
    // from a stored text) is found in m steps, where a transform costs
    // m log m; any other goes on by correlation from the first place not
    // ruled out.
    for (uint64_t spent = 0; from <= last_place && spent <= 2 * m; ++from) {
        const uint64_t before = steps;
        if (matches_at(text, from, steps)) return from;
        spent += steps - before;
    }
    if (from > last_place) return npos;
    const size_t h = head_;
    const size_t places_wanted = last_place - from + 1;
    // The size with the fewest steps for these places: windows · (two
    // transforms and a fill) and the kernel when it is not made yet. From
    // the least that holds the head up to the one that takes every place at
    // once (or twice the head); a window of several that gives fewer places
    // than a quarter of its size is passed over, so that no place costs more
    // than 4·(log2 size + 2) steps.
    const unsigned least = log2_ceil(h);
    const unsigned most = std::max(least, std::min(log2_ceil(std::min(places_wanted + h - 1, 2 * h)), ntt::kMaxLog2));
    unsigned log2 = most;
    uint64_t best = UINT64_MAX;
    for (unsigned l = least; l <= most; ++l) {
        const uint64_t n = uint64_t{1} << l;
        const uint64_t per_window = n - h + 1;
        const uint64_t windows = (places_wanted + per_window - 1) / per_window;
        if (windows > 1 && 4 * per_window < n) continue;
        uint64_t cost = windows * (2 * ntt::butterflies(l) + 2 * n);
        if (kernels_[l].empty()) cost += ntt::butterflies(l) + n;
        if (cost < best) {
            best = cost;
            log2 = l;
        }
    }
    const Draw& d = draw();
    const ntt::Transform& transform = scratch.transform(log2);
    const size_t n = size_t{1} << log2;
    std::vector<uint32_t>& kernel = kernels_[log2];
    if (kernel.empty()) {
        // Reversed, so that the convolution's value at i + h − 1 is the
        // correlation at place i.
        std::vector<uint32_t> reversed(n, 0);
        uint64_t target = 0;
        for (size_t j = 0; j < h; ++j) {
            const uint32_t c = coefficient(h - 1 - j);
            reversed[j] = c;
            target += ntt::mul_mod(c, hash_value(pattern_[h - 1 - j], d));
        }
        target_ = static_cast<uint32_t>(target % ntt::kModulus);
        kernel = transform.kernel_of(std::move(reversed));
        steps += ntt::butterflies(log2) + n;
    }
    std::vector<uint32_t>& buffer = scratch.window();
    buffer.resize(n);
    const std::span<uint32_t> window(buffer.data(), n);
    for (size_t s = from; s <= last_place;) {
        const size_t len = std::min(n, last_place - s + h);
        for (size_t k = 0; k < len; ++k) window[k] = hash_value(text[s + k], d);
        std::fill(window.begin() + static_cast<std::ptrdiff_t>(len), window.end(), 0);
        transform.forward(window);
        ntt::Transform::pointwise(window, kernel);
        transform.inverse(window);
        const size_t places = len - h + 1;
        steps += 2 * ntt::butterflies(log2) + 2 * n + places;
        for (size_t i = 0; i < places; ++i) {
            if (window[i + h - 1] == target_ && matches_at(text, s + i, steps)) return s + i;
        }
        s += places;
    }
    return npos;
}

}  // namespace qv
