#include "cli/server/sync/objects.h"

#include <string>

#include "cli/server/sync/storage.h"
#include "corelib/snapshot/commit_object.h"
#include "corelib/util/files.h"
#include "corelib/util/json.h"
#include "corelib/util/text.h"

namespace qv::server::sync {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOtherBytes = "object already stored with other content";

// The text up to the first "\n", one "\r" before it dropped.
std::string_view first_line(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

bool meta_names(const json::Json& meta, std::string_view hash) {
    if (!meta.is_object()) return false;
    auto it = meta.find("hash");
    return it != meta.end() && it->is_string() && it->get_ref<const std::string&>() == hash;
}

}  // namespace

http::Response put_object(const fs::path& root, std::string_view agent, std::string_view hash, std::string_view body) {
    auto dir = agent_dir(root, agent);
    if (!dir) return http::text_response(http::HttpStatus::bad_request, "bad agent id");
    if (!snapshot::is_commit_hash(hash)) return http::text_response(http::HttpStatus::bad_request, "bad object hash");
    if (!text::is_valid_utf8(body))
        return http::text_response(http::HttpStatus::bad_request, "object must be UTF-8 text");
    if (body.empty()) return http::text_response(http::HttpStatus::bad_request, "empty object");
    auto meta = json::parse(first_line(body));
    if (!meta.ok()) return http::text_response(http::HttpStatus::bad_request, "first line must be the meta JSON");
    if (!meta_names(*meta, hash))
        return http::text_response(http::HttpStatus::bad_request, "meta.hash does not match the object name");
    if (!snapshot::verify_commit_object(body, hash).ok())
        return http::text_response(http::HttpStatus::bad_request, "object body does not match its name");

    const fs::path path = object_path(*dir, hash);
    std::string key(agent);
    key += '/';
    key += hash;
    MutexLock lock(write_lock(key));
    auto stored = files::read_file_if_present(path);
    if (!stored.ok())
        return http::text_response(http::HttpStatus::internal_server_error, "read: " + stored.error().to_string());
    if (*stored) {
        if (**stored == body) return http::empty_response(http::HttpStatus::created);
        // A stored file that fails its own check (damaged on disk) is
        // replaced by a good upload rather than kept forever.
        if (snapshot::verify_commit_object(**stored, hash).ok())
            return http::text_response(http::HttpStatus::conflict, std::string(kOtherBytes));
    }
    auto written = write_atomic(path, body);
    if (!written.ok())
        return http::text_response(http::HttpStatus::internal_server_error, "write: " + written.error().to_string());
    return http::empty_response(http::HttpStatus::created);
}

http::Response get_object(const fs::path& root, std::string_view agent, std::string_view hash) {
    auto dir = agent_dir(root, agent);
    if (!dir) return http::text_response(http::HttpStatus::bad_request, "bad agent id");
    if (!snapshot::is_commit_hash(hash)) return http::text_response(http::HttpStatus::bad_request, "bad object hash");
    auto stored = files::read_file_if_present(object_path(*dir, hash));
    if (!stored.ok())
        return http::text_response(http::HttpStatus::internal_server_error, "read: " + stored.error().to_string());
    if (!*stored) return http::text_response(http::HttpStatus::not_found, "object not found");
    return http::typed_response(http::HttpStatus::ok, "application/octet-stream", std::move(**stored));
}

}  // namespace qv::server::sync
