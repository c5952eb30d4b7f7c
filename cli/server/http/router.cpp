#include "cli/server/http/router.h"

#include <algorithm>

#include "corelib/util/text.h"
#include "corelib/util/url.h"

namespace qv::server::http {

namespace {

// Splits "/a/b" into {"a", "b"}; "/" gives {""}.
std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

bool is_param(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

// The pattern's parameters bound to `path`, or false when the shapes differ.
// Values stay encoded here; only the chosen route's are decoded.
bool bind_pattern(std::string_view pattern, const std::vector<std::string_view>& path,
          std::vector<std::pair<std::string_view, std::string_view>>& out) {
    auto pat = segments(pattern);
    if (pat.size() != path.size()) return false;
    out.clear();
    for (size_t i = 0; i < pat.size(); ++i) {
        if (is_param(pat[i])) {
            if (path[i].empty()) return false;
            out.emplace_back(pat[i].substr(1, pat[i].size() - 2), path[i]);
        } else if (pat[i] != path[i]) {
            return false;
        }
    }
    return true;
}

bool serves(const Route& r, Method m) {
    return r.methods.empty() || std::find(r.methods.begin(), r.methods.end(), m) != r.methods.end();
}

void add_allowed(std::vector<Method>& allowed, Method m) {
    if (std::find(allowed.begin(), allowed.end(), m) == allowed.end()) allowed.push_back(m);
}

}  // namespace

Router& Router::add(Route route) {
    routes_.push_back(std::move(route));
    return *this;
}

Router& Router::merge(Router other) {
    for (auto& r : other.routes_) routes_.push_back(std::move(r));
    return *this;
}

Router& Router::layer(Layer l) {
    for (auto& r : routes_) r.layers.push_back(l);
    return *this;
}

Match Router::match(Method method, std::string_view path) const {
    Match m;
    auto parts = segments(path);
    std::vector<std::pair<std::string_view, std::string_view>> bound;
    const Route* chosen = nullptr;
    const Route* head_fallback = nullptr;
    std::vector<std::pair<std::string_view, std::string_view>> chosen_params;
    std::vector<Method> allowed;
    bool any_method = false;
    for (const Route& r : routes_) {
        if (!bind_pattern(r.pattern, parts, bound)) continue;
        if (m.route == nullptr) {
            m.route = &r;
            chosen_params = bound;
        }
        if (r.methods.empty()) any_method = true;
        for (Method x : r.methods) {
            add_allowed(allowed, x);
            if (x == Method::get) add_allowed(allowed, Method::head);
        }
        if (chosen == nullptr && serves(r, method)) {
            chosen = &r;
            chosen_params = bound;
        }
        if (head_fallback == nullptr && method == Method::head && serves(r, Method::get)) head_fallback = &r;
    }
    if (m.route == nullptr) return m;  // NotFound
    if (chosen == nullptr && head_fallback != nullptr) {
        chosen = head_fallback;
        bind_pattern(chosen->pattern, parts, chosen_params);
    }
    if (chosen != nullptr) m.route = chosen;
    for (const auto& [name, raw] : chosen_params) {
        std::string value = url::percent_decode(raw);
        if (!text::is_valid_utf8(value)) {
            m.kind = Match::Kind::BadParam;
            m.params.clear();
            return m;
        }
        m.params.emplace_back(std::string(name), std::move(value));
    }
    if (chosen == nullptr && !any_method) {
        m.kind = Match::Kind::MethodNotAllowed;
        for (size_t i = 0; i < allowed.size(); ++i) {
            if (i > 0) m.allow += ", ";
            m.allow += std::string(bhttp::to_string(allowed[i]));
        }
        return m;
    }
    m.kind = Match::Kind::Found;
    return m;
}

}  // namespace qv::server::http
