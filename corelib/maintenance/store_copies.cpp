#include "corelib/maintenance/store_copies.h"

#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "corelib/store/file_copies.h"

namespace qv::cli::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTargetExists = "target {} already exists — refusing to overwrite";
constexpr std::string_view kBackupExists = "backup {} already exists — refusing to overwrite";
constexpr std::string_view kNotFound = "consolidated store not found: {}";

}  // namespace

bool path_occupied(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

Status copy_to_new_store(const fs::path& db, const fs::path& copy) {
    if (path_occupied(copy)) return Error(fmt::format(kTargetExists, copy.string()));
    return store::vacuum_into(db, copy);
}

Status check_consolidated_store(const fs::path& source) {
    if (!path_occupied(source)) return Error(fmt::format(kNotFound, source.string()));
    QV_TRY(version, store::check_store_file(source));
    (void)version;
    return Status::Ok();
}

Status back_up_store(const fs::path& db, const fs::path& backup) {
    if (path_occupied(backup)) return Error(fmt::format(kBackupExists, backup.string()));
    return store::vacuum_into(db, backup);
}

Status install_store_copy(const fs::path& source, const fs::path& db) { return store::install_copy(source, db); }

}  // namespace qv::cli::commands
