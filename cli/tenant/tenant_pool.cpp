#include "cli/tenant/tenant_pool.h"

#include <fmt/format.h>
#include <unistd.h>

#include <optional>
#include <system_error>
#include <utility>

#include "cli/commands/db_path.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/prewarm.h"
#include "corelib/util/database_mode.h"
#include "corelib/util/fnv.h"
#include "corelib/util/log.h"
#include "corelib/util/numbers.h"
#include "corelib/util/text.h"

namespace qv::tenant {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "quorvel_cli::tenant";
constexpr std::string_view kServerLabel = "mcp-http";
constexpr std::string_view kMsgOpened = "opened tenant memory";
constexpr std::string_view kMsgEvicted = "evicted tenant memory (flushed + dropped)";

bool kept_in_name(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Makes the directory of the tenant's database `db` and, when missing, the
// database itself, empty (SQLite writes into an empty file), with `like`'s
// mode from the start: a tenant's texts are never readable to whom the main
// database is not, whatever the umask. Without `like`, only the directory,
// as the umask has it.
Status make_tenant_file(const fs::path& db, const std::optional<files::DatabaseMode>& like) {
    if (!like) return cli::ensure_parent_dir(db);
    const fs::path dir = db.parent_path();
    if (Status made = files::make_directories(dir, like); !made.ok()) {
        return made.error().context("mkdir " + dir.string());
    }
    auto made = files::make_file(db, *like);
    if (made.ok()) {
        ::close(*made);
        return Status::Ok();
    }
    std::error_code ec;
    if (fs::exists(fs::symlink_status(db, ec))) return Status::Ok();  // the tenant's, or one made meanwhile
    return made.error().context(db.string());
}

}  // namespace

std::string tenant_db_file_name(std::string_view tenant_id) {
    std::string name;
    name.reserve(tenant_id.size());
    for (size_t i = 0; i < tenant_id.size(); ++i) {
        auto c = static_cast<unsigned char>(tenant_id[i]);
        if (kept_in_name(c)) {
            name.push_back(static_cast<char>(c));
            continue;
        }
        name.push_back('_');
        // The continuation bytes of a multi-byte character add nothing.
        while (i + 1 < tenant_id.size() && (static_cast<unsigned char>(tenant_id[i + 1]) & 0xC0) == 0x80 && c >= 0xC0)
            ++i;
    }
    return fmt::format("{}.{:x}.db", name, hash::fnv1a64(tenant_id));
}

size_t parse_pool_capacity(const std::optional<std::string>& setting) {
    if (!setting) return kDefaultPoolCapacity;
    std::string t = text::trim(*setting);
    if (t.empty() || t.front() == '-') return kDefaultPoolCapacity;
    auto n = num::parse_u64(t);
    if (!n.ok()) return kDefaultPoolCapacity;
    return *n == 0 ? 1 : static_cast<size_t>(*n);
}

TenantPool::TenantPool(fs::path tenants_dir, size_t capacity, fs::path main_db)
    : tenants_dir_(std::move(tenants_dir)), capacity_(capacity == 0 ? 1 : capacity), main_db_(std::move(main_db)) {}

size_t TenantPool::size() {
    MutexLock lock(mu_);
    return entries_.size();
}

Result<std::shared_ptr<memory::Memory>> TenantPool::get_or_open(const std::string& tenant_id) {
    MutexLock lock(mu_);
    ++tick_;
    if (auto it = entries_.find(tenant_id); it != entries_.end()) {
        it->second.last_used = tick_;
        return it->second.memory;
    }
    fs::path db = tenants_dir_ / tenant_db_file_name(tenant_id);
    QV_CHECK(make_tenant_file(db, files::database_mode(main_db_)));
    QV_TRY(store, store::CausalStore::open_for_prewarm(db));
    auto memory = memory::Memory::create(std::move(store), std::string(kServerLabel));
    log::info(kLogTarget, kMsgOpened, {{"tenant", tenant_id}, {"db", db.string()}});
    memory::start_prewarm(memory);
    entries_.emplace(tenant_id, Entry{memory, tick_});
    evict_beyond_capacity_locked();
    return memory;
}

void TenantPool::evict_beyond_capacity_locked() {
    while (entries_.size() > capacity_) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second.last_used < oldest->second.last_used) oldest = it;
        std::string tenant = oldest->first;
        std::shared_ptr<memory::Memory> memory = std::move(oldest->second.memory);
        entries_.erase(oldest);
        memory->flush_cooccurrence();
        log::info(kLogTarget, kMsgEvicted, {{"tenant", tenant}});
        // Requests still holding it keep it alive; the last one releases it.
    }
}

}  // namespace qv::tenant
