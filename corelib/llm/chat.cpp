#include "corelib/llm/chat.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "corelib/llm/json_kind.h"
#include "corelib/util/http_client.h"
#include "corelib/util/json.h"
#include "corelib/util/text.h"

namespace qv::llm {
namespace {

using json::Json;

Error invalid_type(const Json& j, std::string_view expected) {
    return http::decode_error(fmt::format("invalid type: {}, expected {}", detail::describe(j), expected));
}

Result<std::string> required_string(const Json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end()) return http::decode_error(fmt::format("missing field `{}`", name));
    if (!it->is_string()) return invalid_type(*it, "a string");
    return it->get<std::string>();
}

std::string strip_trailing_slashes(std::string_view api) {
    while (!api.empty() && api.back() == '/') api.remove_suffix(1);
    return std::string(api);
}

}  // namespace

std::string temperature_text(float v) {
    if (!std::isfinite(v)) return "null";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    std::string out(buf, ec == std::errc() ? end : buf);
    if (out.find_first_of(".en") == std::string::npos) out += ".0";
    return out;
}

std::string request_body(std::string_view model, std::string_view system, std::string_view user, uint32_t max_tokens,
                         float temperature) {
    json::OJson messages = json::OJson::array();
    for (auto [role, content] : {std::pair{"system", system}, std::pair{"user", user}}) {
        json::OJson m = json::OJson::object();
        m["role"] = role;
        m["content"] = std::string(content);
        messages.push_back(std::move(m));
    }
    std::string body = "{\"model\":";
    body += json::dump(json::OJson(std::string(model)));
    body += ",\"messages\":";
    body += json::dump(messages);
    body += fmt::format(",\"max_tokens\":{},\"temperature\":{}}}", max_tokens, temperature_text(temperature));
    return body;
}

Result<ChatResponse> decode_chat_response(std::string_view body) {
    auto parsed = json::parse_strict_fields(body, {"choices", "message", "role", "content"});
    if (!parsed) return http::decode_error(parsed.error().to_string());
    const Json& j = *parsed;
    if (!j.is_object()) return invalid_type(j, "struct ChatResponse");
    auto choices = j.find("choices");
    if (choices == j.end()) return http::decode_error("missing field `choices`");
    if (!choices->is_array()) return invalid_type(*choices, "a sequence");
    ChatResponse out;
    for (const auto& c : *choices) {
        if (!c.is_object()) return invalid_type(c, "struct Choice");
        auto msg = c.find("message");
        if (msg == c.end()) return http::decode_error("missing field `message`");
        if (!msg->is_object()) return invalid_type(*msg, "struct ChatMessage");
        QV_TRY(role, required_string(*msg, "role"));
        QV_TRY(content, required_string(*msg, "content"));
        out.choices.push_back(Choice{ChatMessage{std::move(role), std::move(content)}});
    }
    return out;
}

std::string clean_reply(std::string_view raw) {
    std::string s = text::trim(raw);
    constexpr std::string_view kFence = "```";
    constexpr std::string_view kJsonFence = "```json";
    if (!text::starts_with(s, kFence)) return s;
    std::string_view v = s;
    while (text::starts_with(v, kJsonFence)) v.remove_prefix(kJsonFence.size());
    while (text::starts_with(v, kFence)) v.remove_prefix(kFence.size());
    while (text::ends_with(v, kFence)) v.remove_suffix(kFence.size());
    return text::trim(v);
}

Result<std::string> chat_completion(const LlmSettings& settings, std::string_view system, std::string_view user,
                                    uint32_t max_tokens, float temperature, std::chrono::seconds timeout) {
    http::Request req;
    req.url = fmt::format("{}/chat/completions", strip_trailing_slashes(settings.api));
    req.bearer = settings.key;
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = request_body(settings.model, system, user, max_tokens, temperature);

    http::ClientOptions opts;
    constexpr auto kMaxSecs = std::chrono::seconds(std::numeric_limits<int32_t>::max() / 1000);
    opts.timeout = std::chrono::milliseconds(std::clamp(timeout, std::chrono::seconds(1), kMaxSecs));
    QV_TRY(resp, http::post(req, opts));
    if (!resp.success()) return Error(fmt::format("LLM API returned status {}", http::status_text(resp.status)));
    QV_TRY(reply, decode_chat_response(resp.body));
    if (reply.choices.empty()) return Error(kMsgNoChoices);
    return clean_reply(reply.choices.front().message.content);
}

Result<std::string> chat_with_timeout(const LlmSettings& settings, std::string_view system, std::string_view user,
                                      uint32_t max_tokens, float temperature) {
    const uint64_t secs = std::min<uint64_t>(http_timeout_secs(), std::numeric_limits<int32_t>::max());
    return chat_completion(settings, system, user, max_tokens, temperature, std::chrono::seconds(secs));
}

Result<std::string> chat_blocking(const LlmSettings& settings, std::string_view system, std::string_view user,
                                  uint32_t max_tokens, float temperature) {
    return chat_with_timeout(settings, system, user, max_tokens, temperature);
}

}  // namespace qv::llm
