// The pool of open tenant memories of multi-tenant /mcp: one Memory per
// tenant over its own database file in the tenants directory, opened on first
// use (graph prewarmed) and evicted least recently used beyond the capacity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "corelib/util/mutex.h"
#include "corelib/util/result.h"

namespace qv::memory {
class Memory;
}

namespace qv::tenant {

inline constexpr size_t kDefaultPoolCapacity = 64;

// "{sanitized}.{hash}.db": the id with every character other than an ASCII
// letter, digit or "-" replaced by one "_" (a multi-byte character by one),
// and the FNV-1a 64 of the id's bytes in lowercase hexadecimal without
// leading zeros. "north" -> "north.e115b719d2d6304.db"; "../x" cannot leave
// the directory ("___x.7132eda6838c62fa.db").
std::string tenant_db_file_name(std::string_view tenant_id);

// QUORVEL_TENANT_POOL: trimmed, a decimal count ("+N" allowed); absent,
// empty or anything else gives kDefaultPoolCapacity; 0 gives 1.
size_t parse_pool_capacity(const std::optional<std::string>& setting);

class TenantPool {
public:
    // `main_db`: the server's own database, whose permissions (and, for
    // root, owner and group) the tenants' take (files::DatabaseMode); none,
    // or a path with no file, leaves them to the umask.
    TenantPool(std::filesystem::path tenants_dir, size_t capacity, std::filesystem::path main_db = {});

    // The tenant's Memory: the pooled one (marked used), or a new one. A new
    // one is opened from tenants_dir / tenant_db_file_name(id) (directory
    // and file created, schema migrated), labelled "mcp-http", logged as
    // "opened tenant memory" (fields tenant, db) and prewarmed; then entries
    // beyond the capacity are evicted, least recently used first: pairs
    // flushed, "evicted tenant memory (flushed + dropped)" (field tenant),
    // the pool's handle dropped. The pool lock is held throughout, so
    // concurrent first requests of one tenant open it once. What is made
    // takes the main database's mode from its first byte: the directory its
    // directory bits (0600 gives 0700), the tenant's database (and so its
    // "-wal", "-shm", "-turn" and "-feed") its bits; what exists keeps its
    // own. Error: the directory's ("mkdir {dir}: …"), the file's ("{db}: …")
    // or the store's (nothing is pooled; the next call retries).
    Result<std::shared_ptr<memory::Memory>> get_or_open(const std::string& tenant_id) LOCKS_EXCLUDED(mu_);

    const std::filesystem::path& tenants_dir() const { return tenants_dir_; }
    size_t capacity() const { return capacity_; }
    size_t size() LOCKS_EXCLUDED(mu_);

private:
    struct Entry {
        std::shared_ptr<memory::Memory> memory;
        uint64_t last_used = 0;
    };

    void evict_beyond_capacity_locked() EXCLUSIVE_LOCKS_REQUIRED(mu_);

    const std::filesystem::path tenants_dir_;
    const size_t capacity_;  // at least 1
    const std::filesystem::path main_db_;
    Mutex mu_;
    std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
    uint64_t tick_ GUARDED_BY(mu_) = 0;
};

}  // namespace qv::tenant
