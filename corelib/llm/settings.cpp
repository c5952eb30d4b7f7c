/*
 * Reads the chat endpoint settings and the request timeout from configuration on each call and
 * keeps nothing between calls. The load step takes the base URL first and then the key. Only when
 * no key is configured does it have the URL parsed, and the environment's DeepSeek key is used
 * only if that check passes. Model and timeout fall back to constants.
 */
#include "corelib/llm/settings.h"

#include <cstdlib>

#include "corelib/config/config.h"
#include "corelib/util/curl_library.h"
#include "corelib/util/env.h"
#include "corelib/util/numbers.h"
#include "corelib/util/text.h"

namespace qv::llm {
namespace {

// libcurl allocates the returned part, so it is copied out and then released through libcurl's own
// free. A part the URL lacks comes back empty, which is how the caller recognises a missing port
// or user.
std::string get_part(const curl_library::Api& curl, CURLU* u, CURLUPart part) {
    char* value = nullptr;
    if (curl.url_get(u, part, &value, 0) != CURLUE_OK || !value) return {};
    std::string out(value);
    curl.free(value);
    return out;
}

}  // namespace

std::optional<std::string> deepseek_api_key() {
    auto key = env::utf8("DEEPSEEK_API_KEY");
    if (key && key->empty()) return std::nullopt;
    return key;
}

bool is_deepseek_endpoint(std::string_view api) {
    const curl_library::Api* curl = curl_library::api();
    if (!curl) return false;
    CURLU* u = curl->url();
    if (!u) return false;
    const std::string owned(api);
    // Whole parsed parts are compared, so a longer host that merely starts with the expected name
    // does not match.
    bool ok = curl->url_set(u, CURLUPART_URL, owned.c_str(), 0) == CURLUE_OK &&
              text::ascii_lower(get_part(*curl, u, CURLUPART_SCHEME)) == "https" &&
              text::ascii_lower(get_part(*curl, u, CURLUPART_HOST)) == "api.deepseek.com" &&
              get_part(*curl, u, CURLUPART_USER).empty() && get_part(*curl, u, CURLUPART_PASSWORD).empty();
    if (ok) {
        const std::string port = get_part(*curl, u, CURLUPART_PORT);
        ok = port.empty() || port == "443";
    }
    // The handle must be released on both outcomes, hence the result kept in a variable instead of
    // an early return.
    curl->url_cleanup(u);
    return ok;
}

std::optional<LlmSettings> LlmSettings::load() {
    auto api = config::setting("QUORVEL_LLM_API");
    if (!api) return std::nullopt;
    auto key = config::setting("QUORVEL_LLM_KEY");
    if (key && key->empty()) key.reset();
    if (!key) {
        // The provider's own key never travels to a host of someone else's choosing.
        if (!is_deepseek_endpoint(*api)) return std::nullopt;
        key = deepseek_api_key();
        if (!key) return std::nullopt;
    }
    auto model = config::setting("QUORVEL_LLM_MODEL");
    return LlmSettings{std::move(*api), std::move(*key), model ? std::move(*model) : std::string(kDefaultModel)};
}

uint64_t http_timeout_secs() {
    auto raw = config::setting("QUORVEL_HTTP_TIMEOUT_SECS");
    if (!raw) return kDefaultTimeoutSecs;
    auto parsed = num::parse_u64(*raw);
    if (!parsed || *parsed == 0) return kDefaultTimeoutSecs;
    return *parsed;
}

}  // namespace qv::llm
