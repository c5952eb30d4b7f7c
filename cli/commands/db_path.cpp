#include "cli/commands/db_path.h"

#include <cstdlib>
#include <system_error>

#include "corelib/util/env.h"
#include "corelib/util/text.h"

namespace qv::cli {

namespace fs = std::filesystem;

Status check_db_env() {
    const char* db = std::getenv("QUORVEL_DB");
    if (db == nullptr) return Status::Ok();
    if (*db == '\0') return Error(std::string(kDbEnvEmpty));
    if (!text::is_valid_utf8(db)) return Error(std::string(kDbEnvNotUtf8));
    return Status::Ok();
}

fs::path default_db_path() {
    // An empty QUORVEL_DB would open SQLite's private temporary database and
    // silently lose every write, so it counts as unset.
    if (const auto db = env::utf8("QUORVEL_DB"); db && !db->empty()) return fs::path(*db);
    const auto home = env::utf8("HOME");
    fs::path base = home ? fs::path(*home) : fs::path(".");
    return base / ".local/share/quorvel" / kDefaultDbFileName;
}

fs::path db_path_or_default(const std::optional<std::string>& flag) {
    return flag ? fs::path(*flag) : default_db_path();
}

Status ensure_parent_dir(const fs::path& path) {
    fs::path dir = path.parent_path();
    if (dir.empty()) return Status::Ok();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error(ec.message()).context("mkdir " + dir.string());
    return Status::Ok();
}

Result<store::CausalStore> open_store(const fs::path& path) {
    if (path.empty()) return Error(std::string(kDbPathEmpty));
    return store::CausalStore::open(path);
}

Result<store::CausalStore> open_store(const fs::path& path, std::string_view what) {
    QV_TRY(store, open_store(path));
    return store.pin_content(what);
}

Result<store::CausalStore> open_or_create_store(const fs::path& path) {
    if (path.empty()) return Error(std::string(kDbPathEmpty));
    QV_CHECK(ensure_parent_dir(path));
    return open_store(path);
}

Result<store::CausalStore> open_or_create_store(const fs::path& path, std::string_view what) {
    QV_TRY(store, open_or_create_store(path));
    return store.pin_content(what);
}

}  // namespace qv::cli
