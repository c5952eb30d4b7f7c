// Scoped environment for tests: variables set or unset for a scope, model
// and embedding settings isolated from the machine, and a fresh embedder.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/embed/embed.h"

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

// Empties the process-wide embedder on entry and exit, so each test reads the
// settings it set up.
struct EmbedderReset {
    EmbedderReset() { embed::testing::reinit(); }
    ~EmbedderReset() { embed::testing::reinit(); }
};

}  // namespace qv::testing
