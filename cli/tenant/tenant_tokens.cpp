#include "cli/tenant/tenant_tokens.h"

#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corelib/util/log.h"
#include "corelib/util/text.h"

namespace qv::tenant {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "quorvel_cli::tenant";
constexpr std::string_view kMsgReloaded = "reloaded tenant tokens";
constexpr std::string_view kMsgUnreadable =
    "tenant tokens source unreadable ({}) — keeping last-good map (fail closed)";
constexpr std::string_view kMsgAmbiguous = "a bearer token is listed for several tenants; it matches none of them";

using Listing = std::vector<std::pair<fs::path, std::optional<FileTime>>>;

Listing list_with_times(const fs::path& source) {
    Listing out;
    for (auto& p : list_token_sources(source)) {
        auto t = modified_time(p);
        out.emplace_back(std::move(p), t);
    }
    return out;
}

// Unchanged: the recorded time equals the current one, or neither exists.
bool unchanged(const std::map<fs::path, std::optional<FileTime>>& times, const fs::path& p,
               const std::optional<FileTime>& now) {
    auto it = times.find(p);
    std::optional<FileTime> recorded = it == times.end() ? std::nullopt : it->second;
    return now ? recorded && *recorded == *now : !recorded;
}

// What an entry stands for whatever its form: the token's digest (a digest
// key that is not 64 lowercase digits stands for nothing).
std::optional<std::string> entry_identity(const std::string& key) {
    if (!text::starts_with(key, kDigestPrefix)) return token_digest(key);
    std::string_view hex = std::string_view(key).substr(kDigestPrefix.size());
    if (hex.size() != 64) return std::nullopt;
    for (char c : hex)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    return std::string(hex);
}

}  // namespace

TenantTokens::TenantTokens(fs::path source) : source_(std::move(source)) {}

std::shared_ptr<TenantTokens> TenantTokens::load(fs::path source) {
    auto tokens = std::make_shared<TenantTokens>(std::move(source));
    Listing listing = list_with_times(tokens->source_);
    MutexLock lock(tokens->mu_);
    for (auto& [path, time] : listing) {
        if (auto map = parse_tokens_file(path); map.ok()) tokens->file_maps_[path] = std::move(map).value();
        tokens->file_times_[path] = time;
    }
    tokens->warn_ambiguous_locked();
    return tokens;
}

size_t TenantTokens::loaded_files() {
    MutexLock lock(mu_);
    return file_maps_.size();
}

size_t TenantTokens::entry_count() {
    MutexLock lock(mu_);
    size_t n = 0;
    for (const auto& [path, map] : file_maps_) n += map.size();
    return n;
}

void TenantTokens::reload() {
    Listing listing = list_with_times(source_);
    MutexLock lock(mu_);
    std::map<fs::path, std::optional<FileTime>> times(listing.begin(), listing.end());
    bool changed = false;
    for (const auto& [path, time] : file_times_) changed = changed || !times.count(path);
    for (size_t i = 0; i < listing.size() && !changed; ++i)
        changed = !unchanged(file_times_, listing[i].first, listing[i].second);
    if (!changed) return;

    for (auto it = file_maps_.begin(); it != file_maps_.end();)
        it = times.count(it->first) ? std::next(it) : file_maps_.erase(it);

    size_t reads = 0;
    for (const auto& [path, time] : listing) {
        if (unchanged(file_times_, path, time)) continue;
        if (!time) {
            // Gone, or its metadata unreadable: its tokens go with it.
            file_maps_.erase(path);
            continue;
        }
        ++reads;
        auto map = parse_tokens_file(path);
        if (map.ok()) {
            file_maps_[path] = std::move(map).value();
        } else {
            log::warn(kLogTarget, fmt::format(fmt::runtime(kMsgUnreadable), map.error().to_string()),
                      {{"path", path.string()}});
        }
    }
    file_times_ = std::move(times);
    if (reads == 0) return;
    size_t entries = 0;
    for (const auto& [path, map] : file_maps_) entries += map.size();
    log::info(kLogTarget, kMsgReloaded, {{"sources", file_times_.size()}, {"tokens", entries}});
    warn_ambiguous_locked();
}

std::optional<std::string> TenantTokens::lookup(std::string_view token) {
    const std::string digest = token_digest(token);
    MutexLock lock(mu_);
    const std::string* found = nullptr;
    bool ambiguous = false;
    // No early exit: the time taken does not tell where a match was.
    for (const auto& [path, map] : file_maps_) {
        for (const auto& [key, id] : map) {
            if (!entry_matches(key, token, digest)) continue;
            if (found == nullptr) {
                found = &id;
            } else if (*found != id) {
                ambiguous = true;
            }
        }
    }
    if (found == nullptr || ambiguous) return std::nullopt;
    return *found;
}

void TenantTokens::warn_ambiguous_locked() {
    std::map<std::string, std::set<std::string>> tenants_of;
    for (const auto& [path, map] : file_maps_) {
        for (const auto& [key, id] : map) {
            if (auto identity = entry_identity(key)) tenants_of[*identity].insert(id);
        }
    }
    for (const auto& [identity, ids] : tenants_of) {
        if (ids.size() < 2) continue;
        std::string names;
        for (const auto& id : ids) names += (names.empty() ? "" : ", ") + id;
        log::warn(kLogTarget, kMsgAmbiguous, {{"tenants", names}});
    }
}

}  // namespace qv::tenant
