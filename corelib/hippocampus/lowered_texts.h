// The graph's node texts in full lowercase (text::to_lower), lowered once
// when a node joins and kept back to back in one buffer, so a seed lookup is
// one substring search over contiguous memory instead of a lowering and a
// search per node.
//
// No locking of its own: it lives inside a HippocampusGraph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::hippocampus {

class LoweredTexts {
public:
    // Appends text::to_lower(text) as the next node's text.
    void append(std::string_view text);
    void reserve(size_t nodes, size_t bytes);
    size_t node_count() const { return starts_.size() - 1; }
    // The lowered text of node i (i < node_count()).
    std::string_view at(size_t i) const;

    // Every node whose lowered text contains `needle` (non-empty), ascending,
    // each once; `visit(i)` is called for each.
    template <typename Visit>
    void for_each_containing(std::string_view needle, Visit&& visit) const {
        size_t pos = 0;
        while (true) {
            const size_t hit = find(needle, pos);
            if (hit == std::string::npos) return;
            const size_t node = node_at(hit);
            if (hit + needle.size() <= starts_[node + 1]) {
                visit(node);
                pos = starts_[node + 1];
            } else {
                pos = hit + 1;  // the match runs into the next node's text
            }
        }
    }

private:
    size_t find(std::string_view needle, size_t from) const;
    // The node whose text holds byte `pos` of the buffer.
    size_t node_at(size_t pos) const;

    std::string bytes_;
    std::vector<size_t> starts_{0};  // node i is [starts_[i], starts_[i + 1])
};

}  // namespace qv::hippocampus
