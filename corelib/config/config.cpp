#include "corelib/config/config.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "corelib/util/env.h"
#include "corelib/util/files.h"
#include "corelib/util/json.h"
#include "corelib/util/text.h"

namespace qv::config {

namespace {

constexpr const char* kConfigEnv = "QUORVEL_CONFIG";
constexpr const char* kRelativePath = ".local/share/quorvel/config.json";

constexpr std::string_view kJsonBlanks = " \t\n\r";
constexpr std::string_view kUnreadable = "cannot be read: {}";
constexpr std::string_view kNotParsed = "does not parse: {}";
constexpr std::string_view kBadUtf8 = "invalid UTF-8 at byte {}";
constexpr std::string_view kBadJson = "invalid JSON at line {}, column {}";
constexpr std::string_view kInvalidJson = "invalid JSON";
constexpr std::string_view kNotObject = "not a JSON object";

// Where the JSON reader failed in `body`, from its message, which may quote
// the text it read and so is never shown: the line and column (from 1) of
// the last character it read, or only that it is no JSON (the nesting
// refusal has no position). The reader counts a line break as the first
// read of the next line, at column 0; here it ends its own line.
std::string json_failure(std::string_view body, const std::string& message) {
    constexpr std::string_view kAt = "parse error at line ";
    const size_t at = message.find(kAt);
    size_t line = 0, column = 0;
    if (at == std::string::npos ||
        std::sscanf(message.c_str() + at + kAt.size(), "%zu, column %zu", &line, &column) != 2) {
        return std::string(kInvalidJson);
    }
    if (column > 0 || line < 2) return fmt::format(kBadJson, line, column);
    size_t start = 0;  // of the line the line break ends
    size_t end = body.find('\n');
    for (size_t l = 1; l < line - 1 && end != std::string_view::npos; ++l) {
        start = end + 1;
        end = body.find('\n', start);
    }
    if (end == std::string_view::npos) return fmt::format(kBadJson, line, column);
    return fmt::format(kBadJson, line - 1, end - start + 1);
}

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

Result<SettingsMap> read_file_checked(const std::filesystem::path& path) {
    SettingsMap out;
    auto read = files::read_regular_file_if_present(path);
    if (!read.ok()) return Error(fmt::format(kUnreadable, read.error().message));
    if (!*read) return out;
    const std::string& body = **read;
    if (body.find_first_not_of(kJsonBlanks) == std::string::npos) return out;
    if (const size_t valid = text::valid_utf8_prefix(body); valid < body.size()) {
        return Error(fmt::format(kNotParsed, fmt::format(kBadUtf8, valid + 1)));
    }
    // The parser would skip a byte-order mark; the file must be plain JSON.
    if (body.rfind("\xEF\xBB\xBF", 0) == 0) return Error(fmt::format(kNotParsed, fmt::format(kBadJson, 1, 1)));
    auto parsed = json::parse(body);  // later duplicate members win
    if (!parsed.ok()) return Error(fmt::format(kNotParsed, json_failure(body, parsed.error().message)));
    if (!parsed->is_object()) return Error(fmt::format(kNotParsed, kNotObject));
    for (const auto& [name, value] : parsed->items()) {
        if (value.is_string()) out[name] = value.get<std::string>();
    }
    return out;
}

SettingsMap read_file(const std::filesystem::path& path) {
    auto map = read_file_checked(path);
    return map.ok() ? std::move(*map) : SettingsMap();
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
