#include "cli/server/sync/body.h"

#include <utility>

namespace qv::server::sync {

http::Route read_body_limited(http::Route route, size_t ceiling, std::string too_long) {
    route.body_limit = ceiling;
    route.body_too_large = std::move(too_long);
    return route;
}

}  // namespace qv::server::sync
