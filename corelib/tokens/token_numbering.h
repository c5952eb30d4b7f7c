// Token texts numbered in order of first sight, for comparing many token
// lists as integers: the tokens of a text are numbered as tokenize(text,
// false) gives them, without a string made for a token seen before.
// Namespace qv::patterns, beside the token index it feeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/util/id_index.h"

namespace qv::patterns {

class TokenNumbering {
public:
    // The number of `token`, the next one when it is new.
    uint32_t number(std::string_view token) { return numbers_.intern(token); }
    // Appends the numbers of the tokens of tokenize(text, false), in text
    // order and repetitions kept, to `out`.
    void append(std::string_view text, std::vector<uint32_t>& out);

    size_t size() const { return numbers_.size(); }
    // The text of a number below size().
    std::string_view text(uint32_t number) const { return numbers_.id(number); }
    // Every text, by number.
    std::vector<std::string> texts() const;

private:
    IdIndex numbers_;
};

}  // namespace qv::patterns
