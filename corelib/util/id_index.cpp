/*
 * Stores each id once in keys_ while slots_ holds entry numbers, found by linear probing from the
 * id's hash. Inserts go through slot_for_insert, which makes room before it probes, and then
 * insert_at fills the slot found. Entries are never removed, so a probe may stop at the first
 * empty slot.
 */
#include "corelib/util/id_index.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace qv {

namespace {
// Slots per entry, at least: probes stay short at half full.
constexpr size_t kSlotsPerEntry = 2;
}  // namespace

size_t IdIndex::hash_of(std::string_view id) { return std::hash<std::string_view>()(id); }

void IdIndex::reserve(size_t ids) {
    key_ends_.reserve(ids);
    values_.reserve(ids);
    // reserve(100) needs 200 slots and gets 256: a power of two lets a mask replace the modulo.
    size_t slots = 16;
    while (slots < ids * kSlotsPerEntry) slots *= 2;
    if (slots > slots_.size()) grow(slots);
}

size_t IdIndex::slot_of(std::string_view id, size_t hash) const {
    const size_t mask = slots_.size() - 1;
    for (size_t s = hash & mask;; s = (s + 1) & mask) {
        const uint32_t entry = slots_[s];
        if (entry == kEmptySlot || key(entry) == id) return s;
    }
}

IdIndex::const_iterator IdIndex::find(std::string_view id, size_t hash) const {
    // With no slots the mask in slot_of would wrap, so it must not be called.
    if (slots_.empty()) return end();
    const uint32_t entry = slots_[slot_of(id, hash)];
    return entry == kEmptySlot ? end() : const_iterator(this, entry);
}

uint32_t IdIndex::at(std::string_view id) const {
    auto it = find(id);
    if (it == end()) throw std::out_of_range("IdIndex::at");
    return it->second;
}

size_t IdIndex::slot_for_insert(std::string_view id, size_t hash) {
    // Growing moves entries to other slots, so it comes before the probe. 16 slots take 8 entries;
    // the next insert makes them 32.
    if ((values_.size() + 1) * kSlotsPerEntry > slots_.size()) grow(std::max<size_t>(16, slots_.size() * 2));
    return slot_of(id, hash);
}

void IdIndex::insert_at(size_t slot, std::string_view id, uint32_t index) {
    slots_[slot] = static_cast<uint32_t>(values_.size());
    keys_.append(id);
    key_ends_.push_back(keys_.size());
    values_.push_back(index);
}

bool IdIndex::emplace(std::string_view id, size_t hash, uint32_t index) {
    const size_t s = slot_for_insert(id, hash);
    if (slots_[s] != kEmptySlot) return false;
    insert_at(s, id, index);
    return true;
}

uint32_t IdIndex::intern(std::string_view id, size_t hash) {
    // Tested before the probe, so a full index gives kNone even for an id it holds. The bound
    // keeps entry numbers clear of kEmptySlot.
    if (values_.size() >= kEmptySlot - 1) return kNone;
    // One probe whether `id` is new or not.
    const size_t s = slot_for_insert(id, hash);
    if (slots_[s] != kEmptySlot) return values_[slots_[s]];
    const auto next = static_cast<uint32_t>(values_.size());
    insert_at(s, id, next);
    return next;
}

bool IdIndex::assign(std::string_view id, uint32_t index) {
    const size_t hash = hash_of(id);
    if (emplace(id, hash, index)) return false;
    // emplace may have grown the table without adding anything, so the slot is looked up again.
    values_[slots_[slot_of(id, hash)]] = index;
    return true;
}

void IdIndex::grow(size_t slots) {
    slots_.assign(slots, kEmptySlot);
    const size_t mask = slots - 1;
    // Entries keep their numbers, so the iteration order stays as it was.
    for (size_t entry = 0; entry < values_.size(); ++entry) {
        size_t s = hash_of(key(entry)) & mask;
        while (slots_[s] != kEmptySlot) s = (s + 1) & mask;
        slots_[s] = static_cast<uint32_t>(entry);
    }
}

}  // namespace qv
