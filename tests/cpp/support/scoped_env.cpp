#include "tests/cpp/support/scoped_env.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qv::testing {

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) set(name, value);
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) {
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            ::unsetenv(it->first.c_str());
        }
    }
}

IsolatedSettings::IsolatedSettings(const nlohmann::json& file) {
    static std::atomic<int> counter{0};
    for (const char* name :
         {"QUORVEL_EMBED_API", "QUORVEL_EMBED_KEY", "QUORVEL_EMBED_MODEL", "QUORVEL_LLM_API", "QUORVEL_LLM_KEY",
          "QUORVEL_LLM_MODEL", "QUORVEL_HTTP_TIMEOUT_SECS", "DEEPSEEK_API_KEY", "QUORVEL_QUERY_PREFIX"})
        env_.set(name, std::nullopt);
    // A fresh path each time: the settings map is cached per path.
    path_ = (std::filesystem::temp_directory_path() /
             ("qv-test-config-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".json"))
                .string();
    if (!file.is_null()) std::ofstream(path_) << file.dump();
    env_.set("QUORVEL_CONFIG", path_);
}

IsolatedSettings::~IsolatedSettings() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

}  // namespace qv::testing
