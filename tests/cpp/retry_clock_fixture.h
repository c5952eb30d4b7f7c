// Virtual time for the extractor's retry loop: sleeping moves it on at once.
#pragma once

#include <chrono>
#include <vector>

#include "corelib/llm/extractor.h"

namespace qv::testing_retry {

class VirtualRetryClock {
public:
    VirtualRetryClock() {
        llm::set_retry_clock_for_tests(llm::RetryClock{[this] { return now_; },
                                                       [this](std::chrono::nanoseconds d) {
                                                           sleeps_.push_back(d);
                                                           now_ += d;
                                                       }});
    }
    ~VirtualRetryClock() { llm::reset_retry_clock(); }
    VirtualRetryClock(const VirtualRetryClock&) = delete;
    VirtualRetryClock& operator=(const VirtualRetryClock&) = delete;

    // Every wait asked for, in order.
    const std::vector<std::chrono::nanoseconds>& sleeps() const { return sleeps_; }

private:
    std::chrono::nanoseconds now_{std::chrono::seconds(1000)};
    std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace qv::testing_retry
