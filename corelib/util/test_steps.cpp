#include "corelib/util/test_steps.h"

#include <atomic>
#include <utility>

#include "corelib/util/mutex.h"

namespace qv::steps {

namespace {

std::atomic<bool> hook_set{false};

Mutex& hook_mu() {
    static Mutex* mu = new Mutex();  // never destroyed: detached threads may reach a step at exit
    return *mu;
}

Hook& hook() {
    static Hook* h = new Hook();
    return *h;
}

}  // namespace

void set_hook_for_tests(Hook h) {
    MutexLock lock(hook_mu());
    hook_set.store(static_cast<bool>(h), std::memory_order_release);
    hook() = std::move(h);
}

void reached(std::string_view step) {
    if (!hook_set.load(std::memory_order_acquire)) return;
    Hook h;
    {
        MutexLock lock(hook_mu());
        h = hook();
    }
    if (h) h(step);
}

}  // namespace qv::steps
