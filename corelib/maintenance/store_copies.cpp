#include "corelib/maintenance/store_copies.h"

#include <unistd.h>

#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "corelib/maintenance/restore_ids.h"
#include "corelib/store/built_file.h"
#include "corelib/store/file_copies.h"
#include "corelib/store/run_files.h"
#include "corelib/util/database_mode.h"
#include "corelib/util/files.h"
#include "corelib/util/test_steps.h"
#include "corelib/util/work_label.h"
#include "corelib/util/working_file.h"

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
    const auto like = files::database_mode(db);
    if (!like) return store::vacuum_into(db, copy);
    // Made empty first with the database's mode (SQLite writes into an empty
    // file), so the copy of its texts is never readable to whom the
    // database is not.
    auto made = files::make_file(copy, *like);
    if (!made.ok()) {
        if (path_occupied(copy)) return Error(fmt::format(kTargetExists, copy.string()));
        return made.error().context(copy.string());
    }
    const files::Fd held(*made);
    Status copied = store::vacuum_into(db, copy);
    // A failed copy leaves nothing it made.
    if (!copied.ok() && files::names_working_file(copy, held.fd)) ::unlink(copy.c_str());
    return copied;
}

Status check_consolidated_store(const fs::path& source) {
    if (!path_occupied(source)) return Error(fmt::format(kNotFound, source.string()));
    const store::CompanionWatch watch(source);
    Status checked = store::check_store_file(source);
    watch.settle();
    return checked;
}

Result<bool> restore_store_copy(const fs::path& source, const fs::path& db, const fs::path& backup) {
    // Writers waiting behind the installation wait for a restore.
    const WorkLabel label("restore");
    const bool backed_up = path_occupied(db);
    if (backed_up && path_occupied(backup)) return Error(fmt::format(kBackupExists, backup.string()));
    // What restores and checkouts killed midway left.
    store::remove_dead_runs_beside(db);
    // The installed content is a copy of the consolidated store, whose id
    // counters the replacement raises; the store itself stays as it is. The
    // copy is made in a file this run claims, and installed from it alone.
    QV_TRY(scratch, store::claim_run_file_beside(db, store::kRestoreRun, store::new_content_of(db)));
    const store::RunPlace part = store::run_place_beside(db, store::kRestoreBackupRun);
    const store::BackupTarget target{
        .dir = part.dir,
        .run_name = part.name,
        .publish = [&backup](const fs::path& whole) -> Result<fs::path> {
            if (path_occupied(backup)) return Error(fmt::format(kBackupExists, backup.string()));
            Status named = files::rename_no_replace(whole, backup);
            if (named.ok()) return backup;
            if (path_occupied(backup)) return Error(fmt::format(kBackupExists, backup.string()));
            return named.error().context(fmt::format("could not write {}", backup.string()));
        },
        .shown = backup,
        .database = db};
    const store::CompanionWatch source_watch(source), db_watch(db);
    auto replace = [&]() -> Status {
        QV_TRY(written, store::backup_file_counted(source, scratch->path(), store::new_content_of(db)));
        // The copy's lessons keep the ids the database handed out for them;
        // the others move above those ids, before the lock and again under
        // it for ids handed out meanwhile.
        std::optional<store::NewLessonIds> new_ids;
        if (backed_up) {
            auto kept = keep_handed_out_ids(db, scratch->path());
            if (!kept.ok()) return store::built_file_error(*scratch, kept.error());
            new_ids = std::move(kept).value();
        }
        steps::reached(kStepRestoreCopied);
        QV_TRY(built, store::open_built(*scratch, written));
        QV_TRY(replaced, store::replace_content(*scratch, built, db, backed_up ? &target : nullptr,
                                                new_ids ? &*new_ids : nullptr));
        (void)replaced;
        return Status::Ok();
    };
    Status done = replace();
    // A run that failed because its file went says so.
    if (!done.ok() && !scratch->names_claimed_file()) done = store::check_still_named(*scratch);
    scratch.reset();
    source_watch.settle();
    db_watch.settle();
    QV_CHECK(done);
    return backed_up;
}

}  // namespace qv::cli::commands
