// A per-node optional label (task tag, scope) kept as a code into a table of
// the distinct values: a graph holds a few dozen tags and scopes over
// hundreds of thousands of nodes, so a text per node would be mostly copies.
//
// No locking of its own: it lives inside a HippocampusGraph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv::hippocampus {

class LabelColumn {
public:
    // The label of node i (i < size()); the reference stays valid while the
    // column lives.
    const std::optional<std::string>& operator[](size_t i) const { return values_[codes_[i]]; }
    size_t size() const { return codes_.size(); }
    bool empty() const { return codes_.empty(); }

    void reserve(size_t nodes) { codes_.reserve(nodes); }
    // Grows to n nodes, the new ones without a label.
    void resize(size_t n) { codes_.resize(n, kNone); }
    void push_back(const std::optional<std::string>& label) { codes_.push_back(code_of(label)); }
    void set(size_t i, const std::optional<std::string>& label) { codes_[i] = code_of(label); }

private:
    static constexpr uint32_t kNone = 0;
    uint32_t code_of(const std::optional<std::string>& label);

    std::vector<uint32_t> codes_;
    std::deque<std::optional<std::string>> values_{std::nullopt};  // code -> label; a deque keeps references
    std::unordered_map<std::string, uint32_t> codes_by_label_;
};

}  // namespace qv::hippocampus
