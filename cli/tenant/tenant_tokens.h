// The tenant-token cache of multi-tenant /mcp: the parsed token maps of the
// source's files with their modification times, re-read when a time changes.
//
// Fail closed: a file that can no longer be read or parsed keeps its last
// good map, a file that is gone (or whose metadata cannot be read) loses its
// tokens, and a token that entries map to more than one tenant matches
// nothing. Tokens never reach a log event; only paths, counts and tenant ids.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/tenant/token_sources.h"
#include "corelib/util/mutex.h"

namespace qv::tenant {

class TenantTokens {
public:
    // Seeds the cache from `source`: every listed file is recorded with its
    // modification time (or none), and those that parse with their maps; a
    // failing file is left out silently and read again only once its time
    // changes. Logs a token mapped to several tenants.
    static std::shared_ptr<TenantTokens> load(std::filesystem::path source);

    explicit TenantTokens(std::filesystem::path source);

    const std::filesystem::path& source_path() const { return source_; }
    // Files whose maps are cached: at start, those that parsed.
    size_t loaded_files() LOCKS_EXCLUDED(mu_);
    // Entries over all cached maps (an entry in two files counts twice).
    size_t entry_count() LOCKS_EXCLUDED(mu_);

    // Brings the cache up to date: lists the source (outside the lock), and
    // when a file appeared, went or changed its time, re-reads the changed
    // files under the lock. Logs "reloaded tenant tokens" (fields sources,
    // tokens) when a file was read, the warning "tenant tokens source
    // unreadable (...) — keeping last-good map (fail closed)" (field path)
    // for each file that failed. Never fails.
    void reload() LOCKS_EXCLUDED(mu_);

    // The tenant whose entry matches `token` (digest computed once, outside
    // the lock), or nothing when none does or entries for different tenants
    // do. Every entry is compared.
    std::optional<std::string> lookup(std::string_view token) LOCKS_EXCLUDED(mu_);

private:
    void warn_ambiguous_locked() EXCLUSIVE_LOCKS_REQUIRED(mu_);

    const std::filesystem::path source_;
    Mutex mu_;
    // Every file of the last listing processed, with its time when readable.
    std::map<std::filesystem::path, std::optional<FileTime>> file_times_ GUARDED_BY(mu_);
    // The last good map of each file; keys are a subset of file_times_'s.
    std::map<std::filesystem::path, TokenMap> file_maps_ GUARDED_BY(mu_);
};

}  // namespace qv::tenant
