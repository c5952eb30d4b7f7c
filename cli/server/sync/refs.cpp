#include "cli/server/sync/refs.h"

#include <vector>

#include "cli/server/sync/storage.h"
#include "corelib/snapshot/commit_object.h"
#include "corelib/util/files.h"
#include "corelib/util/text.h"

namespace qv::server::sync {

namespace fs = std::filesystem;

namespace {

// Whether an entity-tag list ("*", or quoted tags separated by commas)
// names `current` (the stored ref, or nullopt when there is none). "*"
// names any stored ref; a weak tag never matches a ref.
bool tag_list_names(std::string_view list, const std::optional<std::string>& current) {
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string tag = text::trim(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (tag == "*") {
            if (current) return true;
        } else if (current && tag.size() >= 2 && tag.front() == '"' && tag.back() == '"' &&
                   std::string_view(tag).substr(1, tag.size() - 2) == *current) {
            return true;
        }
    }
    return false;
}

bool condition_holds(const RefCondition& c, const std::optional<std::string>& current) {
    if (c.if_match && !tag_list_names(*c.if_match, current)) return false;
    if (c.if_none_match && tag_list_names(*c.if_none_match, current)) return false;
    return true;
}

}  // namespace

RefCondition RefCondition::from(const http::Request& req) {
    RefCondition c;
    if (auto v = req.header("If-Match")) c.if_match = std::string(*v);
    if (auto v = req.header("If-None-Match")) c.if_none_match = std::string(*v);
    return c;
}

http::Response put_ref(const fs::path& root, std::string_view agent, std::string_view body,
                       const RefCondition& condition) {
    if (body.size() > kMaxRefBody)
        return http::text_response(http::HttpStatus::payload_too_large, "ref body exceeds 4 KiB");
    auto dir = agent_dir(root, agent);
    if (!dir) return http::text_response(http::HttpStatus::bad_request, "bad agent id");
    if (!text::is_valid_utf8(body)) return http::text_response(http::HttpStatus::bad_request, "ref must be plain text");
    const std::string hash = text::trim(body);
    if (!snapshot::is_commit_hash(hash))
        return http::text_response(http::HttpStatus::bad_request, "ref must be a 64-hex commit hash");

    const fs::path ref = ref_path(*dir);
    MutexLock lock(write_lock(agent));
    if (condition.if_match || condition.if_none_match) {
        auto stored = files::read_file_if_present(ref);
        if (!stored.ok())
            return http::text_response(http::HttpStatus::internal_server_error, "read: " + stored.error().to_string());
        std::optional<std::string> current;
        if (*stored) current = text::trim(**stored);
        if (!condition_holds(condition, current))
            return http::text_response(http::HttpStatus::conflict, std::string(kRefMoved));
    }
    auto written = write_atomic(ref, hash);
    if (!written.ok())
        return http::text_response(http::HttpStatus::internal_server_error, "write: " + written.error().to_string());
    return http::empty_response(http::HttpStatus::no_content);
}

http::Response get_ref(const fs::path& root, std::string_view agent) {
    auto dir = agent_dir(root, agent);
    if (!dir) return http::text_response(http::HttpStatus::bad_request, "bad agent id");
    auto stored = files::read_file_if_present(ref_path(*dir));
    if (!stored.ok())
        return http::text_response(http::HttpStatus::internal_server_error, "read: " + stored.error().to_string());
    if (!*stored) return http::text_response(http::HttpStatus::not_found, "remote is empty (no ref yet)");
    if (!text::is_valid_utf8(**stored))
        return http::text_response(http::HttpStatus::internal_server_error, "read: stream did not contain valid UTF-8");
    return http::typed_response(http::HttpStatus::ok, "text/plain", std::move(**stored));
}

}  // namespace qv::server::sync
