// The route table of the HTTP server: exact paths with `{name}` segments,
// per-route methods, guard layers and body limits.
//
// A path that matches no route is answered 404 before any layer runs; a
// matched path asked with a method it does not serve gets 405 (its layers
// run first unless the route says otherwise). HEAD is served by a route's
// GET handler without the body.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/server/http/message.h"

namespace qv::server::http {

// Body limit of a route that sets none: its handler never needs a body.
inline constexpr size_t kDefaultBodyLimit = 64 * 1024;
// The 413 text for a body over its route's limit, unless the route names its
// own; a body that breaks off (a malformed chunk) is refused with 400 and
// this prefix, ": " and the parser's text.
inline constexpr std::string_view kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";
inline constexpr std::string_view kBodyBroken = "Failed to buffer the request body";

struct Route {
    std::string pattern;          // "/agents/{agent}/objects/{hash}"
    std::vector<Method> methods;  // empty: every method
    Handler handler;
    std::vector<Layer> layers;  // run in order, before the body is read
    size_t body_limit = kDefaultBodyLimit;
    std::string body_too_large = std::string(kBodyTooLarge);  // the 413 text
    // When true the layers also guard methods this path does not serve, so
    // a refused request never learns which methods exist.
    bool layers_guard_all_methods = true;
};

struct Match {
    enum class Kind { Found, NotFound, MethodNotAllowed, BadParam };
    Kind kind = Kind::NotFound;
    // Found: the route; MethodNotAllowed: the path's first route (whose
    // layers may guard the refusal).
    const Route* route = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    std::string allow;  // MethodNotAllowed: "GET, HEAD"
};

class Router {
public:
    // Adds one route. Patterns are fixed, valid texts of the program.
    Router& add(Route route);
    // Appends every route of `other` after this router's own.
    Router& merge(Router other);
    // Attaches `layer` to every route added so far (after their own layers).
    Router& layer(Layer layer);

    // Matches `path` (no query) and `method`. Path parameters are
    // percent-decoded once here; one that does not decode to UTF-8 gives
    // BadParam. The first route of a matching pattern that serves the method
    // wins; HEAD is served by a GET route when no route names HEAD.
    Match match(Method method, std::string_view path) const;

    const std::vector<Route>& routes() const { return routes_; }

private:
    std::vector<Route> routes_;
};

}  // namespace qv::server::http
