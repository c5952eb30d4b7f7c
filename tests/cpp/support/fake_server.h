// Test helpers: the fake model endpoints (tests/support/fake_endpoints.py)
// run as a child process, and scoped environment variables.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/embed/embed.h"
#include "corelib/util/result.h"

namespace qv::testing {

// Sets (or unsets, with nullopt) environment variables and restores the
// previous values when it goes out of scope.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    void set(const std::string& name, const std::optional<std::string>& value);

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The fake endpoints in a child process (python3 from PATH). Loopback is kept
// off any proxy (NO_PROXY) while it lives. Control calls go through the
// fake's own routes; failures throw std::runtime_error.
class FakeServer {
public:
    explicit FakeServer(int dim = 8, const std::string& chat_content = "ok");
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
    nlohmann::json control(const std::string& route, const std::string& body);

    ScopedEnv env_;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    std::string base_url_;
};

// Settings isolated from the machine: every model/embedding setting and
// DEEPSEEK_API_KEY unset, QUORVEL_CONFIG pointing at a fresh file holding
// `file` (a JSON object; no file when null). Restores everything on scope exit.
class IsolatedSettings {
public:
    explicit IsolatedSettings(const nlohmann::json& file = nullptr);
    ~IsolatedSettings();
    IsolatedSettings(const IsolatedSettings&) = delete;
    IsolatedSettings& operator=(const IsolatedSettings&) = delete;
    void set(const std::string& name, const std::optional<std::string>& value) { env_.set(name, value); }

private:
    ScopedEnv env_;
    std::string path_;
};

// The repository root (for fixtures under tests/).
std::string source_dir();

// A result's error text, or "<ok>".
template <class T>
std::string error_text(const Result<T>& r) {
    return r.ok() ? std::string("<ok>") : r.error().to_string();
}

// Empties the process-wide embedder on entry and exit, so each test reads the
// settings it set up.
struct EmbedderReset {
    EmbedderReset() { embed::testing::reinit(); }
    ~EmbedderReset() { embed::testing::reinit(); }
};

}  // namespace qv::testing
