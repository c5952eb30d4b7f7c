// The commit objects of an agent: PUT stores one under its name, GET returns
// it. An upload must be a commit object whose body hashes to its name (the
// snapshot format's own check), so a name always stands for one content:
// the same bytes again are accepted, other bytes under a stored name are
// refused. Both handlers do blocking file work (callers run them off the
// I/O threads).
#pragma once

#include <filesystem>
#include <string_view>

#include "cli/server/http/message.h"

namespace qv::server::sync {

// Largest object accepted: 64 MiB, read whole before the handler.
inline constexpr size_t kMaxObjectBytes = 64 * 1024 * 1024;
inline constexpr std::string_view kObjectTooLarge = "object exceeds 64 MiB";

// PUT: checks, in this order, 400 "bad agent id", "bad object hash",
// "object must be UTF-8 text", "empty object", "first line must be the meta
// JSON", "meta.hash does not match the object name", "object body does not
// match its name"; then, under the object's write lock, 409 when another
// good object is stored under the name, else stores the body (the same
// bytes again are left as they are): 201. Failures: 500 "read: ..." or
// "write: ...".
http::Response put_object(const std::filesystem::path& root, std::string_view agent, std::string_view hash,
                          std::string_view body);

// GET: 200 "application/octet-stream" with the stored bytes; 400 "bad agent
// id", "bad object hash", 404 "object not found", 500 "read: ...".
http::Response get_object(const std::filesystem::path& root, std::string_view agent, std::string_view hash);

}  // namespace qv::server::sync
