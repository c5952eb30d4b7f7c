// A map from text id to a 32-bit number (a graph's node index, a position):
// an open-addressing table of entry numbers over the ids kept back to back in
// one buffer, a few bytes an id where a node-based hash map of strings takes
// about a hundred.
//
// Reads like a standard map: find / at / count by id, and iteration over
// (id, number) pairs in the order ids were first added. For bulk work the
// hash can be taken ahead: for_each_hashed hashes a run of ids (an IdList)
// and hands each back with its hash, the bucket of an id a few further on
// already asked for. No locking of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// Ids (byte strings) back to back in one buffer: a run to hash ahead.
struct IdList {
    std::string bytes;
    std::vector<size_t> ends;  // id i ends at ends[i]

    size_t size() const { return ends.size(); }
    std::string_view operator[](size_t i) const {
        const size_t begin = i == 0 ? 0 : ends[i - 1];
        return std::string_view(bytes).substr(begin, ends[i] - begin);
    }
    void push_back(std::string_view id) {
        bytes.append(id);
        ends.push_back(bytes.size());
    }
    void clear() {
        bytes.clear();
        ends.clear();
    }
};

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
    const_iterator find(std::string_view id) const { return find(id, hash_of(id)); }
    const_iterator find(std::string_view id, size_t hash) const;
    size_t count(std::string_view id) const { return find(id) == end() ? 0 : 1; }
    // The index of `id`; throws std::out_of_range when it is not mapped.
    uint32_t at(std::string_view id) const;

    // Maps `id` to `index` unless it is mapped already; true when it was not.
    bool emplace(std::string_view id, uint32_t index) { return emplace(id, hash_of(id), index); }
    bool emplace(std::string_view id, size_t hash, uint32_t index);
    // Maps `id` to `index`, replacing an earlier mapping; true when there was one.
    bool assign(std::string_view id, uint32_t index);

    // For ids numbered as first added (each mapped to its entry number):
    // the number of `id`, added with the next number when new; kNone once
    // every number is taken.
    uint32_t intern(std::string_view id) { return intern(id, hash_of(id)); }
    uint32_t intern(std::string_view id, size_t hash);
    // The number `id` maps to, kNone when it is not mapped.
    uint32_t value_or_none(std::string_view id, size_t hash) const {
        const auto it = find(id, hash);
        return it == end() ? kNone : it->second;
    }
    uint32_t value_or_none(std::string_view id) const { return value_or_none(id, hash_of(id)); }
    static constexpr uint32_t kNone = UINT32_MAX;

    // The id added `entry`-th (from 0), entry < size().
    std::string_view id(size_t entry) const { return key(entry); }

    // The hash the overloads above take.
    static size_t hash_of(std::string_view id);
    // Asks for the bucket of `hash` ahead of its look-up: a table larger
    // than the caches would otherwise make each probe wait on memory.
    void prefetch(size_t hash) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
    }

    // Calls visit(i, hash) for ids[0], ids[1], ... in order with each id's
    // hash, having asked for the bucket of the id kHashAhead further on.
    // `visit` may look up or intern in this index. `hashes` is scratch space.
    template <typename Visit>
    void for_each_hashed(const IdList& ids, std::vector<size_t>& hashes, Visit&& visit) const {
        hashes.resize(ids.size());
        for (size_t i = 0; i < ids.size(); ++i) hashes[i] = hash_of(ids[i]);
        for (size_t i = 0; i < ids.size(); ++i) {
            if (i + kHashAhead < ids.size()) prefetch(hashes[i + kHashAhead]);
            visit(i, hashes[i]);
        }
    }
    static constexpr size_t kHashAhead = 8;

private:
    static constexpr uint32_t kEmptySlot = UINT32_MAX;

    std::string_view key(size_t entry) const {
        const size_t start = entry == 0 ? 0 : key_ends_[entry - 1];
        return std::string_view(keys_).substr(start, key_ends_[entry] - start);
    }
    // The slot holding `id`, or the empty slot where it would go.
    size_t slot_of(std::string_view id, size_t hash) const;
    // The same, after growing the table when one more entry needs it.
    size_t slot_for_insert(std::string_view id, size_t hash);
    // Adds `id` as the next entry, mapped to `index`, at the empty `slot`.
    void insert_at(size_t slot, std::string_view id, uint32_t index);
    void grow(size_t slots);

    std::string keys_;              // every id back to back
    std::vector<size_t> key_ends_;  // entry k's id ends at key_ends_[k]
    std::vector<uint32_t> values_;  // entry k's node index
    std::vector<uint32_t> slots_;   // entry numbers, kEmptySlot for none; a power of two long
};

}  // namespace qv
