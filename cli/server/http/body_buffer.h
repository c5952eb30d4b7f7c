// Request bodies held in memory: each grows with the bytes received, never
// with the length a header promises, and every byte a request holds, from
// its body's first byte until its answer is written (the body, and what its
// handler keeps decoded from it), is charged to one budget shared by all
// connections, so no number of clients can make the server hold more than
// that budget for their requests.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qv::server::http {

// Bytes that requests may hold at once, across connections. The last
// limit / kReserveShare bytes go only to requests holding at most
// kSmallRequest bytes, so small requests are still served while large ones
// fill the rest. Thread-safe.
class BodyBudget {
public:
    static constexpr size_t kReserveShare = 16;
    static constexpr size_t kSmallRequest = 256 * 1024;
    static constexpr size_t kTrimAfter = 1024 * 1024;
    explicit BodyBudget(size_t limit) : limit_(limit) {}
    // Charges `n` bytes to a request that then holds `total` bytes (`n`
    // included); false (nothing charged) when that would pass the limit, or
    // reach into the reserve for a request larger than kSmallRequest.
    bool take(size_t n, size_t total);
    // Gives `n` bytes back, freed by then; after kTrimAfter bytes or more,
    // hands the heap's free pages back to the system, so what a large
    // request held does not stay resident.
    void give(size_t n);
    size_t held() const { return held_.load(std::memory_order_relaxed); }
    size_t limit() const { return limit_; }

private:
    const size_t limit_;
    std::atomic<size_t> held_{0};
};

// What one request holds from its finished body until its answer is
// written: the body's bytes, and what its handler adds for decoded forms of
// it. Given back when the last owner drops it. Thread-safe.
class RequestCharge {
public:
    RequestCharge(BodyBudget& budget, size_t held) : budget_(budget), held_(held) {}
    ~RequestCharge() { budget_.give(held()); }
    RequestCharge(const RequestCharge&) = delete;
    RequestCharge& operator=(const RequestCharge&) = delete;

    // Charges `n` more bytes; false (nothing charged) when the budget
    // cannot hold them.
    bool add(size_t n);
    size_t held() const { return held_.load(std::memory_order_relaxed); }

private:
    BodyBudget& budget_;
    std::atomic<size_t> held_;
};

// One body being received. Its capacity is charged to the budget as it
// grows, and given back by the destructor or handed on to a RequestCharge
// by take(). Not thread-safe.
class BodyBuffer {
public:
    explicit BodyBuffer(BodyBudget& budget) : budget_(budget) {}
    ~BodyBuffer();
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
    // The body so far; its charge moves to `charge` (a new RequestCharge),
    // which keeps it until dropped.
    std::string take(std::shared_ptr<RequestCharge>& charge);

private:
    // Capacity for at least `want` bytes, charged; false when refused.
    bool reserve(size_t want);

    BodyBudget& budget_;
    std::string data_;  // [0, size_) received; prepare()'s room beyond
    size_t size_ = 0;
    size_t charged_ = 0;
};

}  // namespace qv::server::http
