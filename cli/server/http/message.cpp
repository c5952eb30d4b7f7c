#include "cli/server/http/message.h"

#include "cli/server/http/body_buffer.h"

namespace qv::server::http {

std::string_view Request::path() const {
    std::string_view t(msg.target().data(), msg.target().size());
    return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
    std::string_view t(msg.target().data(), msg.target().size());
    size_t q = t.find('?');
    return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

const std::string* Request::param(std::string_view name) const {
    for (const auto& [k, v] : params)
        if (k == name) return &v;
    return nullptr;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
    auto it = msg.find(boost::beast::string_view(name.data(), name.size()));
    if (it == msg.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

bool Request::hold(size_t bytes) { return charge == nullptr || charge->add(bytes); }

Response typed_response(HttpStatus status, std::string_view content_type, std::string body) {
    Response res{status, 11};
    res.set(bhttp::field::content_type, boost::beast::string_view(content_type.data(), content_type.size()));
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

Response text_response(HttpStatus status, std::string body) {
    return typed_response(status, "text/plain; charset=utf-8", std::move(body));
}

Response json_response(HttpStatus status, std::string body) {
    return typed_response(status, "application/json", std::move(body));
}

Response empty_response(HttpStatus status) {
    Response res{status, 11};
    res.prepare_payload();
    return res;
}

Response busy_response() {
    Response res =
        text_response(HttpStatus::service_unavailable, "server busy: too many request bodies in progress; retry later");
    res.set(bhttp::field::retry_after, "1");
    return res;
}

}  // namespace qv::server::http
