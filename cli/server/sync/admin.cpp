#include "cli/server/sync/admin.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "cli/server/sync/storage.h"
#include "corelib/util/digest.h"
#include "corelib/util/json.h"
#include "corelib/util/random.h"
#include "corelib/util/text.h"

namespace qv::server::sync {

namespace fs = std::filesystem;

namespace {

constexpr size_t kTokenBytes = 24;

// Anything under that name, a dangling link included.
bool has_entry(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

http::Response list_agents(const fs::path& root) {
    struct Entry {
        std::string id;
        bool has_token;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(root / "agents", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!text::is_valid_utf8(name) || !valid_agent_id(name)) continue;
        std::error_code type_ec;
        if (!fs::is_directory(it->path(), type_ec)) continue;  // links followed
        entries.push_back({std::move(name), has_entry(token_path(it->path()))});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
    json::Json list = json::Json::array();
    for (const Entry& e : entries) list.push_back({{"agent_id", e.id}, {"has_token", e.has_token}});
    return http::json_response(http::HttpStatus::ok, json::dump(json::Json{{"agents", std::move(list)}}));
}

http::Response register_agent(const fs::path& root, std::string_view agent) {
    auto dir = agent_dir(root, agent);
    if (!dir) return http::text_response(http::HttpStatus::bad_request, "bad agent id");
    const fs::path token_file = token_path(*dir);
    const bool rotated = has_entry(token_file);
    auto bytes = random::secure_bytes(kTokenBytes);
    if (!bytes.ok())
        return http::text_response(http::HttpStatus::internal_server_error,
                                   "token source: " + bytes.error().to_string());
    std::string token = digest::to_hex(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
    auto written = write_atomic(token_file, token_file_content(token));
    if (!written.ok())
        return http::text_response(http::HttpStatus::internal_server_error, "write: " + written.error().to_string());
    json::Json answer{{"agent_id", std::string(agent)}, {"rotated", rotated}, {"token", std::move(token)}};
    return http::json_response(http::HttpStatus::ok, json::dump(answer));
}

http::Response revoke_token(const fs::path& root, std::string_view agent) {
    auto dir = agent_dir(root, agent);
    if (!dir) return http::text_response(http::HttpStatus::bad_request, "bad agent id");
    const fs::path token_file = token_path(*dir);
    if (!has_entry(token_file)) return http::text_response(http::HttpStatus::not_found, "no token for this agent");
    std::error_code ec;
    fs::remove(token_file, ec);
    if (ec) return http::text_response(http::HttpStatus::internal_server_error, "remove: " + ec.message());
    return http::empty_response(http::HttpStatus::no_content);
}

}  // namespace qv::server::sync
