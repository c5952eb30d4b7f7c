#include "corelib/snapshot_repo/db_files.h"

#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "corelib/store/store.h"

namespace qv::cli::commands::git {

namespace fs = std::filesystem;

bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
    fs::path out = p;
    out += std::string(suffix);
    return out;
}

fs::path temp_db_path(const fs::path& db, std::string_view purpose) {
    const fs::path dir = db.has_parent_path() ? db.parent_path() : fs::path(".");
    const std::string name = db.has_filename() ? db.filename().string() : std::string(store::kDefaultDbFileName);
    return dir / fmt::format(".{}.{}-{}", name, purpose, ::getpid());
}

Status drop_companions(const fs::path& db) {
    const fs::path wal = with_suffix(db, "-wal");
    std::error_code ec;
    const auto size = fs::file_size(wal, ec);
    if (!ec && size > 0) return Error(fmt::format("{} still holds writes; nothing replaced", wal.string()));
    fs::remove(wal, ec);
    fs::remove(with_suffix(db, "-shm"), ec);
    return Status::Ok();
}

void remove_with_companions(const fs::path& db) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(with_suffix(db, suffix), ec);
}

}  // namespace qv::cli::commands::git
