/*
 * Answers which tenant a bearer token stands for, from token files held in memory. Loading reads
 * the listed files once; a reload compares their metadata with what the last read recorded and
 * parses again those that may have changed; a lookup scans the parsed maps. Two tables under one
 * mutex carry this: seen_ records how and when a file was read, file_maps_ its last good entries.
 * A listed file that fails to parse keeps its former entries, while one that is gone loses them.
 */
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

using Listing = std::vector<std::pair<fs::path, std::optional<FileStamp>>>;

// Touches the file system without needing mu_, so reload can call it before locking. A file
// without a readable stamp stays in the list with an empty one.
Listing list_with_stamps(const fs::path& source) {
    Listing out;
    for (auto& p : list_token_sources(source)) {
        auto stamp = file_stamp(p);
        out.emplace_back(std::move(p), stamp);
    }
    return out;
}

// Whether a file now showing `now` must be read: its metadata appeared,
// went or changed, or its last read may have missed a write (an in-place
// rewrite within the tick of the change before it keeps every time).
bool must_read(const SeenMap& seen, const fs::path& p, const std::optional<FileStamp>& now) {
    auto it = seen.find(p);
    const std::optional<FileStamp> recorded = it == seen.end() ? std::nullopt : it->second.stamp;
    // An unknown path counts as having no stamp: if it has one now it is read, if it still has
    // none it is left alone.
    if (!now || !recorded) return now.has_value() != recorded.has_value();
    return *now != *recorded || read_may_miss_writes(*recorded, it->second.read_at_ns);
}

// What an entry stands for whatever its form: the token's digest (a digest
// key that is not 64 lowercase digits stands for nothing).
std::optional<std::string> entry_identity(const std::string& key) {
    // A plain key is hashed, so the plain and the digest form of one token get the same identity.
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
    std::vector<fs::path> files = list_token_sources(tokens->source_);
    MutexLock lock(tokens->mu_);
    bool changed = false;
    // Warnings are off here; a file that fails to parse is just marked failed in seen_.
    for (const auto& path : files) tokens->seen_[path] = tokens->read_locked(path, nullptr, false, changed);
    tokens->warn_ambiguous_locked();
    return tokens;
}

// Reads one file into file_maps_ and returns its record for seen_. `before` is null on a first
// read. `changed` is raised but not reset, so one flag can gather the result of several files.
SeenFile TenantTokens::read_locked(const fs::path& path, const SeenFile* before, bool warn, bool& changed) {
    SeenFile seen;
    // The time first, then the stamp: a write after this time either moves
    // the stamp or leaves the read too close to it to count as settled.
    seen.read_at_ns = file_clock_now_ns();
    seen.stamp = file_stamp(path);
    if (!seen.stamp) {
        // Gone, or its metadata unreadable: its tokens go with it.
        file_maps_.erase(path);
        return seen;
    }
    const bool new_version = before == nullptr || before->stamp != seen.stamp;
    changed = changed || new_version;
    auto map = parse_tokens_file(path);
    if (map.ok()) {
        auto it = file_maps_.find(path);
        // The entries are compared too, because a rewrite can leave the stamp as it was; a
        // repeated read that finds the same entries does not count as a change.
        changed = changed || it == file_maps_.end() || it->second != *map;
        file_maps_[path] = std::move(map).value();
    } else {
        // file_maps_ is left untouched, so the last good entries go on answering.
        seen.failed = true;
        // Warns once per failing version, not at every repeated read. `before` is safe to
        // dereference here: when it is null, new_version is true.
        if (warn && (new_version || !before->failed))
            log::warn(kLogTarget, fmt::format(fmt::runtime(kMsgUnreadable), map.error().to_string()),
                      {{"path", path.string()}});
    }
    return seen;
}

size_t TenantTokens::loaded_files() {
    MutexLock lock(mu_);
    return file_maps_.size();
}

// Counts entries, not distinct tokens: one listed in two files counts twice.
size_t TenantTokens::entry_count() {
    MutexLock lock(mu_);
    size_t n = 0;
    for (const auto& [path, map] : file_maps_) n += map.size();
    return n;
}

void TenantTokens::reload() {
    Listing listing = list_with_stamps(source_);
    MutexLock lock(mu_);
    std::set<fs::path> listed;
    for (const auto& [path, stamp] : listing) listed.insert(path);
    bool stale = false;
    // A recorded file that has left the listing has no stamp to compare, so it is looked for
    // separately.
    for (const auto& [path, seen] : seen_) stale = stale || !listed.count(path);
    for (size_t i = 0; i < listing.size() && !stale; ++i) stale = must_read(seen_, listing[i].first, listing[i].second);
    if (!stale) return;

    for (auto it = file_maps_.begin(); it != file_maps_.end();)
        it = listed.count(it->first) ? std::next(it) : file_maps_.erase(it);

    SeenMap next;
    bool changed = false;
    for (const auto& [path, stamp] : listing) {
        auto it = seen_.find(path);
        const SeenFile* before = it == seen_.end() ? nullptr : &it->second;
        if (!must_read(seen_, path, stamp)) {
            // A listed file with neither stamp nor record gets an empty record, so seen_ covers
            // the whole listing.
            next[path] = before ? *before : SeenFile{};
            continue;
        }
        next[path] = read_locked(path, before, true, changed);
    }
    // Replaced after the loop because `before` points into the old seen_.
    seen_ = std::move(next);
    if (!changed) return;
    size_t entries = 0;
    for (const auto& [path, map] : file_maps_) entries += map.size();
    log::info(kLogTarget, kMsgReloaded, {{"sources", seen_.size()}, {"tokens", entries}});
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
                // Points into file_maps_, so the id must be copied out while the lock is held.
                found = &id;
            } else if (*found != id) {
                // Listing a token twice for "north" still gives "north"; listing it for "north"
                // and "south" gives no tenant.
                ambiguous = true;
            }
        }
    }
    if (found == nullptr || ambiguous) return std::nullopt;
    return *found;
}

// Groups tenant ids by token identity across all files, so a plain key in one file and its digest
// in another are seen as the same token. The set drops repeats of one tenant, hence two or more
// ids mean a conflict.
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
