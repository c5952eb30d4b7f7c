/*
 * Holds request bodies in memory under a shared byte budget. BodyBuffer takes budget before it
 * grows, through append or through prepare followed by commit, and gives it back when destroyed
 * unless take has passed the text and its charge on.
 */
#include "cli/server/http/body_buffer.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace qv::server::http {

namespace {

constexpr size_t kFirstRead = 4 * 1024;

}  // namespace

bool BodyBudget::take(size_t n, size_t total) {
    const size_t cap = total <= kSmallRequest ? limit_ : limit_ - limit_ / kReserveShare;
    size_t now = held_.load(std::memory_order_relaxed);
    do {
        // Testing n > cap first keeps cap - n from wrapping. A failed exchange reloads now, so the
        // limit is checked again before each attempt.
        if (n > cap || now > cap - n) return false;
    } while (!held_.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
    return true;
}

void BodyBudget::give(size_t n) {
    held_.fetch_sub(n, std::memory_order_relaxed);
    if (n >= kTrimAfter) malloc_trim(0);
}

bool RequestCharge::add(size_t n) {
    if (!budget_.take(n, held() + n)) return false;
    held_.fetch_add(n, std::memory_order_relaxed);
    return true;
}

BodyBuffer::~BodyBuffer() {
    std::string().swap(data_);  // freed before its charge goes back
    budget_.give(charged_);
}

bool BodyBuffer::reserve(size_t want) {
    if (want <= charged_) return true;
    if (!budget_.take(want - charged_, want)) return false;
    // A fresh string gets the capacity asked for (a growing one would round
    // up to twice its old capacity, past the declared length).
    std::string bigger;
    bigger.reserve(want);
    bigger.append(data_, 0, size_);
    data_.swap(bigger);
    charged_ = want;
    return true;
}

bool BodyBuffer::append(std::string_view bytes) {
    const size_t need = size_ + bytes.size();
    // Asks for double the size to keep copies rare, then settles for the exact need: with 6000
    // bytes held and 1000 arriving, 12000 is tried first, then 7000.
    if (need > charged_ && !reserve(std::max(need, 2 * size_)) && !reserve(need)) return false;
    data_.resize(size_);
    data_.append(bytes);
    size_ = need;
    return true;
}

char* BodyBuffer::prepare(uint64_t left, size_t& room) {
    // Room grows with what has arrived, not with the length still announced: 4096, 4096, then 8192
    // bytes if each read fills it.
    room = static_cast<size_t>(std::min<uint64_t>(left, std::max(kFirstRead, size_)));
    if (!reserve(size_ + room)) return nullptr;
    data_.resize(size_ + room);
    return data_.data() + size_;
}

void BodyBuffer::commit(size_t n) {
    size_ += n;
    data_.resize(size_);
}

std::string BodyBuffer::take(std::shared_ptr<RequestCharge>& charge) {
    charge = std::make_shared<RequestCharge>(budget_, charged_);
    // Zeroed because the charge now belongs to the RequestCharge; otherwise the destructor would
    // give the same bytes back again.
    charged_ = 0;
    data_.resize(size_);
    size_ = 0;
    return std::move(data_);
}

}  // namespace qv::server::http
