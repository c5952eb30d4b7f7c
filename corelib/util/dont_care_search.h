// Finding a long pattern with don't-care positions in a text of 32-bit
// values: the leftmost place where every position of the pattern either
// holds the don't-care value or equals the text's value there. There is no
// simple automaton for this that runs in one pass (a short pattern is best
// found by Shift-And, one machine word of state); this search is for
// patterns longer than a word, in O((n + m) log m) steps for a search over n
// values with a pattern of m, whatever the text repeats:
//
// a correlation by number-theoretic transform (ntt.h) over windows of N
// values (a power of two, m ≤ N < 4·m, each giving N − m + 1 places for two
// transforms; the size with the fewest steps for the places wanted, but
// never one whose windows give fewer places than N/4). Each place gets a
// random fingerprint Σ cⱼ·(h(textᵢ₊ⱼ) − h(patternⱼ)) (cⱼ random, 0 at
// don't-cares; h a random hash of the values), which is 0 at every match
// and at a place that does not match with chance about 1/p (p ≈ 2³⁰); a
// place whose fingerprint is 0 is then compared value by value, so an
// answer is always exact and only the work is random: a false candidate
// costs up to m more steps, about n·m/p in all on average. The randomness
// is drawn once per process from the system's source, so no text can be
// made to hit it.
//
// Before the transforms, places are compared directly from the first one
// for up to 3·m steps: a text that holds the pattern at once (a query cut
// from a stored text) costs m steps rather than m log m.
//
// Patterns longer than 2^22 values go beyond the largest transform: a
// window then holds the first 2^21 of them and each of its candidates is
// compared whole (a text that nearly repeats such a pattern many times costs
// m steps a candidate).
//
// Steps are counted as work: a text value hashed, a butterfly of a
// transform, a place looked at, a value compared. One search is used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "corelib/util/ntt.h"

namespace qv {

// A transform and a window buffer that the searches of one caller share
// (a pattern's segments are searched one after another): about 12 bytes a
// value of the largest window used, kept until the scratch goes. Not for
// two threads at once.
class DontCareScratch {
public:
    DontCareScratch();
    ~DontCareScratch();
    // A transform of at least 2^log2_size values.
    const ntt::Transform& transform(unsigned log2_size);
    std::vector<uint32_t>& window() { return window_; }

private:
    std::unique_ptr<ntt::Transform> transform_;
    std::vector<uint32_t> window_;
};

// A text of bytes read as values with ASCII letters in lower case (a byte
// stands for itself otherwise), searched without a copy into 32-bit values.
struct LowerCasedBytes {
    const unsigned char* data;
    size_t size;
};

class DontCareSearch {
public:
    // `pattern` (not empty, and kept by the caller while this search lives)
    // where `any` stands for every value.
    DontCareSearch(std::span<const uint32_t> pattern, uint32_t any);
    ~DontCareSearch();

    size_t size() const { return pattern_.size(); }

    // The least i with from ≤ i ≤ to − size() where text[i, i + size())
    // matches, or npos. Adds its work to `steps`.
    static constexpr size_t npos = static_cast<size_t>(-1);
    size_t find(std::span<const uint32_t> text, size_t from, size_t to, DontCareScratch& scratch, uint64_t& steps);
    size_t find(LowerCasedBytes text, size_t from, size_t to, DontCareScratch& scratch, uint64_t& steps);

private:
    template <typename Text>
    size_t find_in(const Text& text, size_t from, size_t to, DontCareScratch& scratch, uint64_t& steps);
    template <typename Text>
    bool matches_at(const Text& text, size_t at, uint64_t& steps) const;
    uint32_t coefficient(size_t j) const;

    std::span<const uint32_t> pattern_;
    uint32_t any_;
    size_t head_;          // the pattern's values a window holds
    uint32_t target_ = 0;  // Σ cⱼ·h(patternⱼ) over the head, with the first kernel
    // The reversed coefficients made a kernel (4 bytes a value), for each
    // transform size used: a statement's texts differ in length, and so may
    // their best sizes.
    std::vector<std::vector<uint32_t>> kernels_;
};

}  // namespace qv
