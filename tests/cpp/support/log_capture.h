// Captures the log events written while a test runs.
#pragma once

#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/util/json.h"
#include "corelib/util/log.h"

namespace qv::testing {

// Collects the JSON log lines written while it lives (filter as given).
class LogCapture {
public:
    explicit LogCapture(std::string_view filter = "info") {
        log::configure(filter, /*json=*/true, /*color=*/false);
        log::set_sink_for_tests([this](std::string_view line) {
            std::lock_guard lock(mu_);
            text_.append(line);
        });
    }
    ~LogCapture() {
        log::set_sink_for_tests({});
        log::configure("warn", false, false);
    }
    // Every event whose "fields"."message" equals `message`.
    std::vector<json::Json> events(std::string_view message) {
        std::lock_guard lock(mu_);
        std::vector<json::Json> out;
        std::istringstream in(text_);
        for (std::string line; std::getline(in, line);) {
            auto j = json::parse(line);
            if (j.ok() && (*j)["fields"]["message"] == message) out.push_back(*j);
        }
        return out;
    }

private:
    std::mutex mu_;
    std::string text_;
};

}  // namespace qv::testing
