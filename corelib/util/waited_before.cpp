/*
 * Holds one duration per thread: the constructor sets it, clamped at zero, and the destructor
 * clears it.
 */
#include "corelib/util/waited_before.h"

#include <algorithm>

namespace qv {

namespace {
thread_local std::chrono::steady_clock::duration t_waited{};
}  // namespace

WaitedBefore::WaitedBefore(std::chrono::steady_clock::duration waited) {
    t_waited = std::max(waited, std::chrono::steady_clock::duration{});
}

// Clears to zero rather than restoring an earlier value.
WaitedBefore::~WaitedBefore() { t_waited = std::chrono::steady_clock::duration{}; }

std::chrono::steady_clock::duration WaitedBefore::current() { return t_waited; }

}  // namespace qv
