// The graph's map from node id to node index: an open-addressing table of
// entry numbers over the ids kept back to back in one buffer, a few bytes a
// node where a node-based hash map of strings takes about a hundred.
//
// Reads like the standard map it replaces: find / at / count by id, and
// iteration over (id, index) pairs in the order ids were first added.
// No locking of its own: it lives inside a HippocampusGraph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::hippocampus {

class IdIndex {
public:
    using value_type = std::pair<std::string_view, uint32_t>;

    class const_iterator {
    public:
        struct Arrow {
            value_type pair;
            const value_type* operator->() const { return &pair; }
        };
        const_iterator() = default;
        const_iterator(const IdIndex* index, size_t entry) : index_(index), entry_(entry) {}
        value_type operator*() const { return {index_->key(entry_), index_->values_[entry_]}; }
        Arrow operator->() const { return {**this}; }
        const_iterator& operator++() {
            ++entry_;
            return *this;
        }
        bool operator==(const const_iterator& o) const { return entry_ == o.entry_; }

    private:
        const IdIndex* index_ = nullptr;
        size_t entry_ = 0;
    };

    size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }
    void reserve(size_t ids);

    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, values_.size()}; }
    const_iterator find(std::string_view id) const;
    size_t count(std::string_view id) const { return find(id) == end() ? 0 : 1; }
    // The index of `id`; throws std::out_of_range when it is not mapped.
    uint32_t at(std::string_view id) const;

    // Maps `id` to `index` unless it is mapped already; true when it was not.
    bool emplace(std::string_view id, uint32_t index);
    // Maps `id` to `index`, replacing an earlier mapping; true when there was one.
    bool assign(std::string_view id, uint32_t index);

private:
    static constexpr uint32_t kEmptySlot = UINT32_MAX;

    std::string_view key(size_t entry) const {
        const size_t start = entry == 0 ? 0 : key_ends_[entry - 1];
        return std::string_view(keys_).substr(start, key_ends_[entry] - start);
    }
    // The slot holding `id`, or the empty slot where it would go.
    size_t slot_of(std::string_view id) const;
    void grow(size_t slots);

    std::string keys_;              // every id back to back
    std::vector<size_t> key_ends_;  // entry k's id ends at key_ends_[k]
    std::vector<uint32_t> values_;  // entry k's node index
    std::vector<uint32_t> slots_;   // entry numbers, kEmptySlot for none; a power of two long
};

}  // namespace qv::hippocampus
