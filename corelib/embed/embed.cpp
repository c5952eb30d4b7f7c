/*
 * Fetches the embedding vector of a text over HTTP and remembers recent results for the whole
 * process. The slot is filled from the settings on first use; embed_text then takes the slot lock,
 * hashes the text, looks in the cache and only on a miss runs the wire exchange, whose vector it
 * stores before the lock is released. The exchange function itself takes no lock and touches no
 * cache, so it can also serve an Embedder the caller owns. A missing configuration is reported as
 * an absent value, while a failed request or an unreadable reply is an error.
 */
#include "corelib/embed/embed.h"

#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "corelib/config/config.h"
#include "corelib/util/digest.h"
#include "corelib/util/env.h"
#include "corelib/util/json.h"
#include "corelib/util/text.h"

namespace qv::embed {
namespace {

// A key that is empty would go out as a bare "Bearer "; treat it as unset.
std::optional<std::string> non_empty(std::optional<std::string> v) {
    if (v && v->empty()) return std::nullopt;
    return v;
}

// The process-wide embedder slot; never destroyed (detached threads may
// outlive static destruction).
struct Slot {
    std::mutex mu;  // held across a whole exchange
    std::optional<Embedder> embedder;
};

Slot& slot() {
    // The initializer runs once even when several threads arrive together. Settings that change
    // later go unnoticed until testing::reinit replaces the embedder.
    static Slot* s = [] {
        auto* fresh = new Slot();
        if (auto st = settings()) fresh->embedder = build_http_client(std::move(*st));
        return fresh;
    }();
    return *s;
}

// Least-recently-used map from exact text to vector. A text is kept as its
// SHA-256 digest: an entry costs its vector however long the text (a query
// may be megabytes), and only the same text finds it.
class TextCache {
public:
    using Key = digest::Sha256;

    std::optional<Vector> get(const Key& text) {
        std::lock_guard lock(mu_);
        auto it = index_.find(text);
        if (it == index_.end()) return std::nullopt;
        // Splicing relinks the node at the front without copying it, and the iterator held in
        // index_ stays valid. The caller gets a copy of the vector, so a later eviction cannot
        // affect it.
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
    }
    void put(const Key& text, const Vector& v) {
        std::lock_guard lock(mu_);
        if (auto it = index_.find(text); it != index_.end()) {
            it->second->second = v;
            order_.splice(order_.begin(), order_, it->second);
            return;
        }
        // Room is made before the insert, so the list never exceeds the capacity: at 256 entries
        // the oldest goes, leaving 255, and the new one brings it back to 256.
        if (order_.size() >= kCacheCapacity) {
            // The index entry has to go first, because its key is read from the list node that
            // pop_back destroys.
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        order_.emplace_front(text, v);
        index_.emplace(text, order_.begin());
    }
    void clear() {
        std::lock_guard lock(mu_);
        index_.clear();
        order_.clear();
    }
    size_t size() {
        std::lock_guard lock(mu_);
        return order_.size();
    }

private:
    struct KeyHash {
        size_t operator()(const Key& k) const {
            size_t h = 0;
            // A SHA-256 digest is already evenly spread, so its leading bytes serve as the hash.
            // The map still compares whole keys, so two digests that share those bytes stay
            // separate.
            std::memcpy(&h, k.data(), sizeof h);
            return h;
        }
    };
    // Guards both containers, which must change together: each index_ entry points at the order_
    // node with the same key, and the front of order_ is the most recently used.
    std::mutex mu_;
    std::list<std::pair<Key, Vector>> order_;
    std::unordered_map<Key, std::list<std::pair<Key, Vector>>::iterator, KeyHash> index_;
};

TextCache& cache() {
    static TextCache* c = new TextCache();
    return *c;
}

// Drops every trailing slash, so "base" and "base//" both give "base/embeddings".
std::string request_url(std::string_view api) {
    while (!api.empty() && api.back() == '/') api.remove_suffix(1);
    return fmt::format("{}/embeddings", api);
}

Result<Vector> decode_reply(std::string_view body) {
    auto parsed = json::parse_strict(body);
    if (!parsed) return http::decode_error(parsed.error().to_string());
    const auto& j = *parsed;
    if (!j.is_object()) return http::decode_error("invalid type: expected struct EmbedResponse");
    auto data = j.find("data");
    if (data == j.end()) return http::decode_error("missing field `data`");
    if (!data->is_array()) return http::decode_error("invalid type for `data`: expected a sequence of EmbedData");
    std::optional<Vector> first;
    // Every item is checked although only the first vector is kept, so a malformed second item
    // fails the whole reply. An empty `data` array passes the loop and ends in kMsgNoEmbedding.
    for (const auto& item : *data) {
        if (!item.is_object()) return http::decode_error("invalid type: expected struct EmbedData");
        auto emb = item.find("embedding");
        if (emb == item.end()) return http::decode_error("missing field `embedding`");
        if (!emb->is_array()) return http::decode_error("invalid type for `embedding`: expected a sequence");
        Vector v;
        v.reserve(emb->size());
        for (const auto& x : *emb) {
            if (!x.is_number()) return http::decode_error("invalid type in `embedding`: expected f32");
            v.push_back(static_cast<float>(x.get<double>()));
        }
        if (!first) first = std::move(v);
    }
    if (!first) return Error(kMsgNoEmbedding);
    return std::move(*first);
}

}  // namespace

std::optional<EmbedSettings> settings() {
    auto embed_api = config::setting("QUORVEL_EMBED_API");
    auto embed_key = non_empty(config::setting("QUORVEL_EMBED_KEY"));
    auto embed_model = config::setting("QUORVEL_EMBED_MODEL");
    auto llm_api = config::setting("QUORVEL_LLM_API");
    auto llm_key = non_empty(config::setting("QUORVEL_LLM_KEY"));
    // URL and key fall back independently of each other, so an embedding URL may be paired with
    // the LLM key.
    auto api = embed_api ? embed_api : llm_api;
    if (!api) return std::nullopt;
    auto key = embed_key ? embed_key : llm_key;
    if (!key) return std::nullopt;
    return EmbedSettings{std::move(*api), std::move(*key), embed_model ? std::move(*embed_model) : kDefaultModel};
}

Embedder build_http_client(EmbedSettings settings) {
    http::ClientOptions opts;
    opts.timeout = std::chrono::seconds(kTimeoutSecs);
    return Embedder{std::move(settings), std::make_shared<http::Client>(opts)};
}

Result<Vector> embed_text_client(const Embedder& embedder, std::string_view text) {
    json::OJson body = json::OJson::object();
    body["model"] = embedder.settings.model;
    body["input"] = std::string(text);
    http::Request req;
    req.url = request_url(embedder.settings.api);
    req.bearer = embedder.settings.key;
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = json::dump(body);
    // An Embedder without a client is accepted; its request goes through the free function
    // instead.
    QV_TRY(resp, embedder.client ? embedder.client->post(req) : http::post(req));
    if (!resp.success()) return Error(fmt::format("Embedding API returned status {}", http::status_text(resp.status)));
    return decode_reply(resp.body);
}

bool embedder_configured() {
    Slot& s = slot();
    // This is the lock embed_text holds while it waits for the network, so even this query can
    // block until a running exchange ends.
    std::lock_guard lock(s.mu);
    return s.embedder.has_value();
}

Result<std::optional<Vector>> embed_text(std::string_view text) {
    Slot& s = slot();
    std::lock_guard lock(s.mu);
    if (!s.embedder) return std::optional<Vector>();
    const TextCache::Key key = digest::sha256(text);
    if (auto hit = cache().get(key)) return std::optional<Vector>(std::move(*hit));
    // An error returns here, before the put, so the next call with the same text tries the
    // endpoint again.
    QV_TRY(v, embed_text_client(*s.embedder, text));
    cache().put(key, v);
    return std::optional<Vector>(std::move(v));
}

bool query_mode_enabled() {
    const auto raw = env::utf8("QUORVEL_QUERY_PREFIX");
    // With no value read, query mode is on, and so it is for any value outside the four words
    // below; " OFF " is trimmed and lowered to "off" and switches it off.
    if (!raw) return true;
    const std::string v = text::ascii_lower(text::trim(*raw));
    return !(v == "0" || v == "no" || v == "off" || v == "false");
}

Result<std::optional<Vector>> embed_query(std::string_view text) { return embed_text(text); }

namespace testing {

void reinit() {
    Slot& s = slot();
    // Held until the cache is empty: embed_text keeps the same lock from lookup to put, so no
    // vector fetched under the old settings can enter after the clear.
    std::lock_guard lock(s.mu);
    s.embedder.reset();
    if (auto st = settings()) s.embedder = build_http_client(std::move(*st));
    cache().clear();
}

size_t cache_size() { return cache().size(); }

}  // namespace testing

}  // namespace qv::embed
