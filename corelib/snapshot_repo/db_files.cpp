/*
 * Small file operations for swapping in a database built beside the live one: fold the new file's
 * log into it, then clear the old companions, which refuses while a log still has content.
 */
#include "corelib/snapshot_repo/db_files.h"

#include <system_error>

#include <fmt/format.h>

#include "corelib/store/file_copies.h"
#include "corelib/store/run_files.h"
#include "corelib/util/database_files.h"
#include "corelib/util/working_file.h"

namespace qv::cli::commands::git {

namespace fs = std::filesystem;

bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
    fs::path out = p;
    // Appends without a separator: "a.db" and "-wal" give "a.db-wal", where `/` would name a
    // child.
    out += std::string(suffix);
    return out;
}

Status fold_new_content(const fs::path& temp, const fs::path& db) {
    Status folded = store::fold_log(temp);
    if (!folded.ok()) return store::new_content_failure(folded.error(), db);
    return Status::Ok();
}

Status drop_companions(const fs::path& db) {
    const fs::path wal = with_suffix(db, "-wal");
    std::error_code ec;
    const auto size = fs::file_size(wal, ec);
    // A missing log sets `ec` and passes, as there is nothing to lose.
    if (!ec && size > 0) return Error(fmt::format("{} still holds writes; nothing replaced", wal.string()));
    files::remove_companions(db);
    return Status::Ok();
}

void remove_with_companions(const fs::path& db) {
    std::error_code ec;
    fs::remove(db, ec);
    files::remove_companions(db);
}

}  // namespace qv::cli::commands::git
