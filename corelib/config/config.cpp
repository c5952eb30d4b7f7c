#include "corelib/config/config.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "corelib/util/env.h"
#include "corelib/util/json.h"
#include "corelib/util/text.h"

namespace qv::config {

namespace {

constexpr const char* kConfigEnv = "QUORVEL_CONFIG";
constexpr const char* kRelativePath = ".local/share/quorvel/config.json";

// Process-wide; never destroyed, since detached threads may look settings up
// during static destruction.
struct Cache {
    std::mutex mu;
    std::filesystem::path path;  // empty until the first read
    SettingsMap map;
};

Cache& cache() {
    static Cache* c = new Cache();
    return *c;
}

}  // namespace

SettingsMap read_file(const std::filesystem::path& path) {
    SettingsMap out;
    std::ifstream in(path, std::ios::binary);
    if (!in) return out;
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || body.empty() || !text::is_valid_utf8(body)) return out;
    // The parser would skip a byte-order mark; the file must be plain JSON.
    if (body.rfind("\xEF\xBB\xBF", 0) == 0) return out;
    auto parsed = json::parse(body);  // later duplicate members win
    if (!parsed.ok() || !parsed->is_object()) return out;
    for (const auto& [name, value] : parsed->items()) {
        if (value.is_string()) out[name] = value.get<std::string>();
    }
    return out;
}

std::filesystem::path config_path() {
    if (auto p = env::utf8(kConfigEnv); p && !p->empty()) return std::filesystem::path(*p);
    std::filesystem::path base = ".";
    if (auto home = env::utf8("HOME")) base = *home;
    return base / kRelativePath;
}

SettingsMap load_config() {
    const std::filesystem::path path = config_path();
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.path.empty() || c.path != path) {
        c.map = read_file(path);
        c.path = path;
    }
    return c.map;
}

std::optional<std::string> setting(std::string_view name) {
    const std::string key(name);
    if (auto v = env::utf8(key.c_str()); v && !v->empty()) return v;
    SettingsMap map = load_config();
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

void install_written(const std::filesystem::path& path, const SettingsMap& map) {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mu);
    c.path = path;
    c.map = map;
}

}  // namespace qv::config
