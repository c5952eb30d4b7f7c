// The whole-body read of the sync uploads.
#pragma once

#include <cstddef>
#include <string>

#include "cli/server/http/router.h"

namespace qv::server::sync {

// Makes the server read `route`'s request body whole, after the layers and
// before the handler, at most `ceiling` bytes (a body of exactly `ceiling`
// is read): a longer one is refused with 413 and `too_long` as soon as its
// declared length or its arriving pieces pass the ceiling, reading nothing
// further; a body that breaks off is refused with 400 "Failed to buffer the
// request body: " and the reason.
http::Route read_body_limited(http::Route route, size_t ceiling,
                              std::string too_long = std::string(http::kBodyTooLarge));

}  // namespace qv::server::sync
