#include "corelib/hippocampus/lowered_texts.h"

#include <string.h>

#include <algorithm>

#include "corelib/util/text.h"

namespace qv::hippocampus {

void LoweredTexts::append(std::string_view text) {
    bytes_ += text::to_lower(text);
    starts_.push_back(bytes_.size());
}

void LoweredTexts::reserve(size_t nodes, size_t bytes) {
    starts_.reserve(nodes + 1);
    bytes_.reserve(bytes);
}

std::string_view LoweredTexts::at(size_t i) const {
    return std::string_view(bytes_).substr(starts_[i], starts_[i + 1] - starts_[i]);
}

size_t LoweredTexts::find(std::string_view needle, size_t from) const {
    if (from >= bytes_.size()) return std::string::npos;
    // glibc's memmem (two-way with a skip table) beats std::string::find,
    // which tries every position where the first byte occurs.
    const void* hit = memmem(bytes_.data() + from, bytes_.size() - from, needle.data(), needle.size());
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - bytes_.data()) : std::string::npos;
}

size_t LoweredTexts::node_at(size_t pos) const {
    // The last start at or before pos; empty texts share their start with the
    // next node, and upper_bound skips past them.
    auto it = std::upper_bound(starts_.begin(), starts_.end(), pos);
    return static_cast<size_t>(it - starts_.begin()) - 1;
}

}  // namespace qv::hippocampus
