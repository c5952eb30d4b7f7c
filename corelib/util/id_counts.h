// How many times each id (a byte string) was met, for a pass that meets
// millions of ids of a few hundred thousand distinct ones (the keyword
// postings of a pasted log): an open-addressing table whose slots hold a
// short id's bytes beside its count, so counting an id already met costs one
// cache line, asked for a run ahead. IdIndex keeps its ids apart from its
// slots, which costs two more misses a look-up once the table outgrows the
// caches. Ids too long for a slot are counted in an IdIndex beside it.
//
// What is counted does not depend on the order ids are added in; for_each
// visits them in no fixed order. No locking of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "corelib/util/id_index.h"

namespace qv {

class IdCounts {
public:
    // Adds one to the count of each of `ids`, in order. `hashes` is scratch
    // space. False, and nothing more is counted, once a count or the table
    // would pass what 32 bits hold.
    bool add(const IdList& ids, std::vector<size_t>& hashes);
    // Adds the counts of `other` (another table) to these: the counts of
    // both passes. Same failure as above.
    bool add(const IdCounts& other);

    // Distinct ids counted, and the greatest count (0 when none).
    size_t size() const { return used_ + long_counts_.size(); }
    uint32_t most() const { return most_; }

    // Calls visit(id, count) once for every id counted, in no fixed order;
    // `id` views this table and stays valid until the next add.
    template <typename Visit>
    void for_each(Visit&& visit) const {
        for (const Slot& s : slots_) {
            if (s.count > 0) visit(std::string_view(s.bytes, s.size), s.count);
        }
        for (const auto& [id, k] : long_ids_) visit(id, long_counts_[k]);
    }

private:
    // A slot is one aligned half cache line: the count (0: empty), the id's
    // length and its bytes.
    static constexpr size_t kInlineBytes = 27;
    struct alignas(32) Slot {
        uint32_t count = 0;
        uint8_t size = 0;
        char bytes[kInlineBytes];
    };
    static_assert(sizeof(Slot) == 32);

    bool add_one(std::string_view id, size_t hash, uint32_t n);
    void grow();

    std::vector<Slot> slots_;  // a power of two long, at most half used
    size_t used_ = 0;
    uint32_t most_ = 0;
    IdIndex long_ids_;  // ids longer than kInlineBytes, numbered as first met
    std::vector<uint32_t> long_counts_;
};

}  // namespace qv
