// The head ref route of an agent: GET returns it, PUT replaces it. The
// server keeps it as a bare pointer; history checks are the clients'. A PUT
// may carry a condition on the ref it replaces (If-Match with the hash the
// client last read, If-None-Match "*" for no ref yet), checked and written
// under the agent's write lock, so two pushes that raced cannot both win.
// Both handlers do blocking file work (callers run them off the I/O threads).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/server/http/message.h"

namespace qv::server::sync {

// Largest ref body examined; the route reads at most kRefReadCeiling.
inline constexpr size_t kMaxRefBody = 4096;
inline constexpr size_t kRefReadCeiling = 2 * 1024 * 1024;
inline constexpr std::string_view kRefMoved = "ref moved on server — pull first";

// The conditional headers of a ref upload, as sent (nullopt: absent).
struct RefCondition {
    std::optional<std::string> if_match;
    std::optional<std::string> if_none_match;

    static RefCondition from(const http::Request& req);
};

// PUT: checks, in this order, 413 "ref body exceeds 4 KiB", 400 "bad agent
// id", 400 "ref must be plain text", 400 "ref must be a 64-hex commit hash",
// then (under the agent's write lock) 409 kRefMoved when `condition` does
// not hold for the stored ref, and writes the trimmed hash: 204. Write
// failure: 500 "write: ...".
http::Response put_ref(const std::filesystem::path& root, std::string_view agent, std::string_view body,
                       const RefCondition& condition = {});

// GET: 200 "text/plain" with the ref file's text unchanged; 400 "bad agent
// id", 404 "remote is empty (no ref yet)", 500 "read: ...".
http::Response get_ref(const std::filesystem::path& root, std::string_view agent);

}  // namespace qv::server::sync
