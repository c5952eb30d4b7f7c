#include "cli/server/http/router.h"

#include <algorithm>

#include "corelib/util/text.h"
#include "corelib/util/url.h"

namespace qv::server::http {

namespace {

// Cuts the next segment off `rest` ("a" of "a/b", leaving "b"); the last
// segment leaves `rest` empty and `more` false.
std::string_view next_segment(std::string_view& rest, bool& more) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    more = slash != std::string_view::npos;
    rest = more ? rest.substr(slash + 1) : std::string_view();
    return seg;
}

bool is_param(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

// Binds the pattern's parameters to `path` segment by segment (no
// allocation beyond `out`); false when the shapes differ. Values stay
// encoded here; only the chosen route's are decoded.
bool bind_pattern(std::string_view pattern, std::string_view path,
                  std::vector<std::pair<std::string_view, std::string_view>>& out) {
    out.clear();
    if (pattern.empty() || path.empty() || pattern.front() != '/' || path.front() != '/') return false;
    pattern.remove_prefix(1);
    path.remove_prefix(1);
    bool pat_more = true, path_more = true;
    while (pat_more && path_more) {
        std::string_view p = next_segment(pattern, pat_more);
        std::string_view q = next_segment(path, path_more);
        if (is_param(p)) {
            if (q.empty()) return false;
            out.emplace_back(p.substr(1, p.size() - 2), q);
        } else if (p != q) {
            return false;
        }
    }
    return pat_more == path_more;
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
    std::vector<std::pair<std::string_view, std::string_view>> bound;
    const Route* chosen = nullptr;
    const Route* head_fallback = nullptr;
    std::vector<std::pair<std::string_view, std::string_view>> chosen_params;
    std::vector<Method> allowed;
    bool any_method = false;
    for (const Route& r : routes_) {
        if (!bind_pattern(r.pattern, path, bound)) continue;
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
        bind_pattern(chosen->pattern, path, chosen_params);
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
