// A LIKE pattern (no ESCAPE clause) read once and matched against many
// texts, in work linear in the pattern and the text, whatever the wildcards:
//
// The pattern is cut at every "%" into segments. The first is anchored at
// the text's start and the last at its end (either may be empty); the
// others are found leftmost-first, each after the one before, which is
// exact for "%" because taking a segment's leftmost place leaves the most
// text for the rest. A segment is found by
//   - a literal search (Knuth–Morris–Pratt) when it has no "_", after one
//     comparison at its first candidate (the place of a query cut from the
//     text), its failure table made only when that comparison fails;
//   - Shift-And (one word of state) when it has one and at most 64
//     characters;
//   - a correlation by number-theoretic transform when it is longer
//     (util/dont_care_search.h), O(log m) steps per text character for a
//     segment of m.
// With p and t the bytes of the pattern and the text, a match costs
// at most 3·(p + t) steps when no segment of more than 64 characters holds
// a "_", and at most 9·(p + t)·(log2(p + 1) + 4) otherwise (a rare false
// candidate of a correlation aside, and segments past 2^22 characters,
// which dont_care_search.h describes).
//
// Characters are LIKE's: read as SQLite reads UTF-8 (a byte below 0xC0
// stands alone, a stray continuation byte included; a lead byte takes every
// continuation byte after it; an overlong form, a surrogate, U+FFFE and
// U+FFFF read as U+FFFD), and a NUL ends a text. "_" matches any one
// character, an ASCII letter matches itself in either case, every other
// character only itself.
//
// A pattern whose segments are all ASCII without "_" is kept a byte a
// character and matched on the text's bytes as they stand (an ASCII byte is
// always a character of its own); any pattern on the bytes of a text that is all ASCII (which no
// pattern holding another character matches); any other on the text's
// characters, read into a buffer the pattern keeps. One pattern is used by
// one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace qv::sqlite {

// What matching has cost: texts walked and steps.
struct LikeCount {
    uint64_t texts = 0;
    uint64_t steps = 0;
};

class LikePattern {
public:
    // The pattern's bytes, read up to the first NUL.
    explicit LikePattern(std::string_view pattern);
    ~LikePattern();
    LikePattern(const LikePattern&) = delete;
    LikePattern& operator=(const LikePattern&) = delete;

    // The pattern's characters other than "%": a text with fewer bytes
    // cannot match, and is refused without a step.
    size_t fixed() const;

    // Whether `text` (up to its first NUL) matches. A text too short for
    // `fixed()` is refused without counting; any other adds one text and
    // its steps to `count`.
    bool matches(std::string_view text, LikeCount& count);

private:
    struct Compiled;
    std::unique_ptr<Compiled> c_;
};

}  // namespace qv::sqlite
