/*
 * Hands out turns by ticket under one mutex: take() draws a number and sleeps until serving_
 * reaches it, and the Held it returns calls leave() when destroyed, which serves the next number.
 * A caller that times out leaves its number in abandoned_, and leave() steps over it so the queue
 * does not stall.
 */
#include "corelib/store/timed_turn.h"

#include <sqlite3.h>
#include <unistd.h>

#include <string_view>
#include <utility>

#include "corelib/util/work_label.h"

namespace qv::store {

using Clock = std::chrono::steady_clock;

TimedTurn::Held::Held(TimedTurn* turn, Clock::duration waited)
    : turn_(turn), waited_(std::make_unique<WaitedBefore>(waited)) {}

// Nulls the source's turn_, so only the last owner passes the turn on.
TimedTurn::Held::Held(Held&& other) noexcept
    : turn_(std::exchange(other.turn_, nullptr)), waited_(std::move(other.waited_)) {}

TimedTurn::Held::~Held() {
    waited_.reset();
    if (turn_ != nullptr) turn_->leave();
}

void TimedTurn::skip_abandoned() {
    while (abandoned_.erase(serving_) > 0) ++serving_;
}

Result<TimedTurn::Held> TimedTurn::take(const std::string& db, const std::string& shown) {
    // What the call waited before (for a worker) is spent of the bound already.
    const Clock::time_point asked = Clock::now();
    // With a bound of 5 s and 2 s already waited, 3 s remain here.
    const Clock::time_point began = asked - WaitedBefore::current();
    const Clock::time_point deadline = began + sqlite::write_turn_bound();
    std::unique_lock lock(mu_);
    const uint64_t mine = next_++;
    // The result is the predicate's, checked under the lock: a turn arriving right at the deadline
    // is still taken, so an abandoned ticket is not the one being served.
    const bool came = cv_.wait_until(lock, deadline, [&] { return serving_ == mine; });
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    if (!came) {
        // Its place goes; whoever is served next skips it.
        abandoned_.insert(mine);
        const sqlite::WriteTurn::Holder who = holder_;
        lock.unlock();
        sqlite::log_turn_wait(db, waited, who);
        const std::string_view locked = sqlite3_errstr(SQLITE_BUSY);
        return Error(ErrorKind::Locked, shown.empty() ? std::string(locked) : shown + ": " + std::string(locked));
    }
    // Read before it is overwritten: the log names the earlier holder.
    const sqlite::WriteTurn::Holder before = holder_;
    holder_ = {static_cast<int32_t>(::getpid()), std::string(WorkLabel::current())};
    lock.unlock();
    // Measured from asked, so an earlier wait alone does not trigger the log.
    if (Clock::now() - asked >= sqlite::write_turn_log_after()) sqlite::log_turn_wait(db, waited, before);
    return Held(this, Clock::now() - began);
}

void TimedTurn::leave() {
    {
        std::lock_guard lock(mu_);
        ++serving_;
        skip_abandoned();
    }
    cv_.notify_all();
}

}  // namespace qv::store
