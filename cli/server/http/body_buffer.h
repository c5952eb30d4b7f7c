// Request bodies held in memory while they arrive: each grows with the bytes
// received, never with the length a header promises, and every byte they
// hold is charged to one budget shared by all connections, so no number of
// slow or silent clients can make the server hold more than that budget.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::server::http {

// Bytes that bodies still arriving may hold at once, across connections.
class BodyBudget {
public:
    explicit BodyBudget(size_t limit) : limit_(limit) {}
    // Charges `n` bytes; false (nothing charged) when that would pass the limit.
    bool take(size_t n);
    void give(size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
    size_t held() const { return held_.load(std::memory_order_relaxed); }
    size_t limit() const { return limit_; }

private:
    const size_t limit_;
    std::atomic<size_t> held_{0};
};

// One body being received. Its capacity is charged to the budget as it
// grows and given back by take() or the destructor. Not thread-safe.
class BodyBuffer {
public:
    explicit BodyBuffer(BodyBudget& budget) : budget_(budget) {}
    ~BodyBuffer() { budget_.give(charged_); }
    BodyBuffer(const BodyBuffer&) = delete;
    BodyBuffer& operator=(const BodyBuffer&) = delete;

    // Appends `bytes`; false when the budget cannot cover the growth
    // (nothing appended).
    bool append(std::string_view bytes);
    // Room for the next socket read of a body with `left` bytes still to
    // come: at most max(4 KiB, bytes held so far), so the buffer at most
    // doubles per read. Null when the budget cannot cover it. The bytes
    // read are kept with commit().
    char* prepare(uint64_t left, size_t& room);
    void commit(size_t n);

    size_t size() const { return size_; }
    // The body so far; its charge goes back to the budget.
    std::string take();

private:
    // Capacity for at least `want` bytes, charged; false when refused.
    bool reserve(size_t want);

    BodyBudget& budget_;
    std::string data_;  // [0, size_) received; prepare()'s room beyond
    size_t size_ = 0;
    size_t charged_ = 0;
};

}  // namespace qv::server::http
