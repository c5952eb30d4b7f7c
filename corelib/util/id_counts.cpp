/*
 * Counts ids by linear probing, short ones in slots_, longer ones through long_ids_ and
 * long_counts_. Both add overloads feed add_one, which picks the store, makes room and raises the
 * count and most_. The hash handed to add_one must come from IdIndex::hash_of, since slots keep no
 * hash and grow takes it again that way.
 */
#include "corelib/util/id_counts.h"

#include <cstring>

namespace qv {

namespace {
constexpr size_t kFirstSlots = 1024;
// The slot of an id this many places further on is asked for before the
// current one is counted: enough to cover a miss, few enough to stay cached.
constexpr size_t kAhead = 8;
}  // namespace

bool IdCounts::add(const IdList& ids, std::vector<size_t>& hashes) {
    hashes.resize(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) hashes[i] = IdIndex::hash_of(ids[i]);
    for (size_t i = 0; i < ids.size(); ++i) {
        // The mask is taken afresh for each id because add_one may have grown the table.
        if (i + kAhead < ids.size() && !slots_.empty())
            __builtin_prefetch(&slots_[hashes[i + kAhead] & (slots_.size() - 1)]);
        if (!add_one(ids[i], hashes[i], 1)) return false;
    }
    return true;
}

bool IdCounts::add(const IdCounts& other) {
    bool ok = true;
    // The other table must not be this one: add_one may reallocate the slots being walked.
    other.for_each([&](std::string_view id, uint32_t n) { ok = ok && add_one(id, IdIndex::hash_of(id), n); });
    return ok;
}

bool IdCounts::add_one(std::string_view id, size_t hash, uint32_t n) {
    if (n == 0) return true;  // an empty slot is one whose count is 0
    uint32_t* count = nullptr;
    if (id.size() > kInlineBytes) {
        const uint32_t k = long_ids_.intern(id, hash);
        if (k == IdIndex::kNone) return false;
        if (k == long_counts_.size()) long_counts_.push_back(0);
        count = &long_counts_[k];
    } else {
        // Of 1024 slots 512 may fill (512 * 2 = 1024); the next short id, new or not, doubles the
        // table first. The free half is what ends the probe loop below.
        if ((used_ + 1) * 2 > slots_.size()) {
            if (slots_.size() > SIZE_MAX / sizeof(Slot) / 4) return false;
            grow();
        }
        const size_t mask = slots_.size() - 1;
        for (size_t s = hash & mask;; s = (s + 1) & mask) {
            Slot& slot = slots_[s];
            if (slot.count == 0) {
                slot.size = static_cast<uint8_t>(id.size());
                std::memcpy(slot.bytes, id.data(), id.size());
                ++used_;
                count = &slot.count;
                break;
            }
            if (slot.size == id.size() && std::memcmp(slot.bytes, id.data(), id.size()) == 0) {
                count = &slot.count;
                break;
            }
        }
    }
    // A slot just taken holds 0, so this cannot fail for it and leave used_ counting an empty
    // slot.
    if (*count > UINT32_MAX - n) return false;
    *count += n;
    if (*count > most_) most_ = *count;
    return true;
}

void IdCounts::grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? kFirstSlots : old.size() * 2, Slot{});
    const size_t mask = slots_.size() - 1;
    for (const Slot& o : old) {
        if (o.count == 0) continue;
        // The old ids are distinct, so the first free slot will do without comparing bytes.
        size_t s = IdIndex::hash_of(std::string_view(o.bytes, o.size)) & mask;
        while (slots_[s].count != 0) s = (s + 1) & mask;
        slots_[s] = o;
    }
}

}  // namespace qv
