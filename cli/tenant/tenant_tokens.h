// The tenant-token cache of multi-tenant /mcp: the parsed token maps of the
// source's files with their stamps (device, inode, size, modification and
// change times), re-read when a stamp changes, and again while the last read
// may have missed a write that left the stamp as it was (one within the same
// tick as the change before it).
//
// Fail closed: a file that can no longer be read or parsed keeps its last
// good map, a file that is gone (or whose metadata cannot be read) loses its
// tokens, and a token that entries map to more than one tenant matches
// nothing. Tokens never reach a log event; only paths, counts and tenant ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/tenant/token_sources.h"
#include "corelib/util/mutex.h"

namespace qv::tenant {

// What the token cache knows of one file of its source.
struct SeenFile {
    std::optional<FileStamp> stamp;  // none when its metadata could not be read
    int64_t read_at_ns = 0;          // when its last read began (file_clock_now_ns)
    bool failed = false;             // its last read did not parse
};
using SeenMap = std::map<std::filesystem::path, SeenFile>;

class TenantTokens {
public:
    // Seeds the cache from `source`: every listed file is recorded with its
    // stamp (or none), and those that parse with their maps; a failing file
    // is left out silently and read again only once its stamp changes (or
    // while its read may have missed a write). Logs a token mapped to
    // several tenants.
    static std::shared_ptr<TenantTokens> load(std::filesystem::path source);

    explicit TenantTokens(std::filesystem::path source);

    const std::filesystem::path& source_path() const { return source_; }
    // Files whose maps are cached: at start, those that parsed.
    size_t loaded_files() LOCKS_EXCLUDED(mu_);
    // Entries over all cached maps (an entry in two files counts twice).
    size_t entry_count() LOCKS_EXCLUDED(mu_);

    // Brings the cache up to date: lists the source (outside the lock), and
    // when a file appeared, went, changed its stamp or was last read too
    // soon after its last change (read_may_miss_writes), re-reads those
    // files under the lock. Logs "reloaded tenant tokens" (fields sources,
    // tokens) when a file with a new stamp was read or a read changed a map,
    // and the warning "tenant tokens source unreadable (...) — keeping
    // last-good map (fail closed)" (field path) once for each failing
    // version of a file. Never fails.
    void reload() LOCKS_EXCLUDED(mu_);

    // The tenant whose entry matches `token` (digest computed once, outside
    // the lock), or nothing when none does or entries for different tenants
    // do. Every entry is compared.
    std::optional<std::string> lookup(std::string_view token) LOCKS_EXCLUDED(mu_);

private:
    // Reads `path` into file_maps_ (a failing file keeps its last good map;
    // a file without metadata loses it) and says what was read. With `warn`,
    // a failure is logged unless this version of the file failed before.
    // `changed` is set when a new version was read or a map changed.
    SeenFile read_locked(const std::filesystem::path& path, const SeenFile* before, bool warn, bool& changed)
        EXCLUSIVE_LOCKS_REQUIRED(mu_);
    void warn_ambiguous_locked() EXCLUSIVE_LOCKS_REQUIRED(mu_);

    const std::filesystem::path source_;
    Mutex mu_;
    // Every file of the last listing processed.
    SeenMap seen_ GUARDED_BY(mu_);
    // The last good map of each file; keys are a subset of seen_'s.
    std::map<std::filesystem::path, TokenMap> file_maps_ GUARDED_BY(mu_);
};

}  // namespace qv::tenant
