// Embeddings client: settings, the wire exchange with the embeddings endpoint,
// and the process-wide embedder with its cache of recent texts.
//
// Requests are blocking. The process-wide path (`embed_text`, `embed_query`)
// sends one request at a time: the embedder lock is held across the whole
// exchange. Lock order: embedder slot, then cache.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/util/http_client.h"
#include "corelib/util/result.h"

namespace qv::embed {

inline constexpr const char* kDefaultModel = "text-embedding-3-small";
inline constexpr int kTimeoutSecs = 8;
inline constexpr size_t kCacheCapacity = 256;

inline constexpr const char* kMsgNoEmbedding = "No embedding in API response";

using Vector = std::vector<float>;

// Endpoint settings; absent as a whole when no base URL or no key is set.
struct EmbedSettings {
    std::string api;    // base URL without "/embeddings"; trailing "/" allowed
    std::string key;    // bearer key
    std::string model;  // model name
};

// What one client needs: the settings and an HTTP client with the 8 s limit.
struct Embedder {
    EmbedSettings settings;
    std::shared_ptr<http::Client> client;
};

// QUORVEL_EMBED_API / _KEY / _MODEL, falling back to QUORVEL_LLM_API / _KEY and
// "text-embedding-3-small". An empty key counts as unset. Never fails.
std::optional<EmbedSettings> settings();

// An Embedder over `settings` whose requests have an 8-second total limit.
Embedder build_http_client(EmbedSettings settings);

// One wire exchange (no lock, no cache): POST "{api}/embeddings" with
// {"model":…,"input":…}; the first item's vector, or an error such as
// "Embedding API returned status 401 Unauthorized", "No embedding in API
// response", the HTTP client's transport or decoding error.
Result<Vector> embed_text_client(const Embedder& embedder, std::string_view text);

// True when the process-wide embedder exists (settings read once, on first use).
bool embedder_configured();

// The process-wide path: absent (nullopt) when no endpoint is configured,
// else the cached vector or one exchange under the embedder lock. Only
// successful vectors enter the 256-entry LRU cache (key: the exact text).
Result<std::optional<Vector>> embed_text(std::string_view text);

// Query embedding: `embed_text` of the query. No model defines a query
// prefix, so the text goes out unchanged in query mode and out of it.
Result<std::optional<Vector>> embed_query(std::string_view text);

// Query mode per QUORVEL_QUERY_PREFIX (process environment, read at each
// call): "0", "no", "off", "false" (trimmed, any case) switch it off.
bool query_mode_enabled();

namespace testing {
// Re-reads the settings into the process-wide slot and empties the cache.
void reinit();
// Number of cached texts.
size_t cache_size();
}  // namespace testing

}  // namespace qv::embed
