// The fake model endpoints (tests/support/fake_endpoints.py) run as a child
// process for the tests, and the repository root they are found under.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/cpp/support/scoped_env.h"

namespace qv::testing {

// The fake endpoints in a child process (python3 from PATH). Loopback is kept
// off any proxy (NO_PROXY) while it lives. Control calls go through the
// fake's own routes; failures throw std::runtime_error.
class FakeServer {
public:
    explicit FakeServer(int dim = 8, const std::string& chat_content = "ok");
    // Another fake of tests/support, by file name, with its arguments; it
    // prints its base URL first and serves the same control routes.
    FakeServer(const std::string& script_file, const std::vector<std::string>& args);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    const std::string& base_url() const { return base_url_; }
    // Queues one entry (object) or several (array); see fake_endpoints.py.
    void script(const nlohmann::json& entries);
    // Received requests: [{"method","path","kind","headers":{lowercase: value},"body"}].
    nlohmann::json requests();
    // {"max_in_flight", "in_flight", "count"}.
    nlohmann::json stats();
    void reset();

private:
    void start(const std::string& script_file, const std::vector<std::string>& args);
    nlohmann::json control(const std::string& route, const std::string& body);

    ScopedEnv env_;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    std::string base_url_;
};

// The repository root (for fixtures under tests/).
std::string source_dir();

}  // namespace qv::testing
