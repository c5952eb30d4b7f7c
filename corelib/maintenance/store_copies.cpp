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
#include "corelib/util/database_files.h"
#include "corelib/util/database_mode.h"
#include "corelib/util/files.h"
#include "corelib/util/test_steps.h"
#include "corelib/util/work_label.h"
#include "corelib/util/working_file.h"

namespace qv::cli::commands {

namespace fs = std::filesystem;

namespace {

// Names tried for one copy or backup, its wished name first.
constexpr int kNamesPerCopy = 1000;
constexpr std::string_view kNotFound = "consolidated store not found: {}";
}  // namespace

bool path_occupied(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

Result<fs::path> copy_to_new_store(const fs::path& db, const fs::path& copy) {
    const auto like = files::database_mode(db);
    // No file to read: the copy fails as it opens the database.
    if (!like) {
        QV_CHECK(store::vacuum_into(db, copy));
        return copy;
    }
    return files::take_free_name(copy, kNamesPerCopy, [&](const fs::path& name) -> Result<bool> {
        // Made new and empty first with the database's mode (SQLite writes
        // into an empty file), so the copy of its texts is never readable to
        // whom the database is not; a file found under the name, whoever
        // made it, is never taken. One window stays: VACUUM INTO opens the
        // name, which another user may rename a file of its own over where
        // the folder lets it (one without the sticky bit).
        auto made = files::make_file(name, *like);
        if (!made.ok()) {
            if (path_occupied(name)) return false;  // made meanwhile: the next name
            return made.error().context(name.string());
        }
        const files::Fd held(*made);
        Status copied = store::vacuum_into(db, name);
        // A failed copy leaves nothing it made.
        if (!copied.ok() && files::names_working_file(name, held.fd)) ::unlink(name.c_str());
        QV_CHECK(copied);
        return true;
    });
}

Status check_consolidated_store(const fs::path& source) {
    if (!path_occupied(source)) return Error(fmt::format(kNotFound, source.string()));
    const store::CompanionWatch watch(source);
    Status checked = store::check_store_file(source);
    watch.settle();
    return checked;
}

Result<std::optional<fs::path>> restore_store_copy(const fs::path& source, const fs::path& db, const fs::path& backup) {
    // Writers waiting behind the installation wait for a restore.
    const WorkLabel label("restore");
    const bool backed_up = path_occupied(db);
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
        // The first free of `backup`, "{backup}-1", ...: a file found under
        // a name, whoever made it, is never written over nor taken.
        .publish = [&backup](const fs::path& whole) -> Result<fs::path> {
            return files::take_free_name(backup, kNamesPerCopy, [&whole](const fs::path& name) -> Result<bool> {
                Status named = files::rename_no_replace(whole, name);
                if (named.ok()) return true;
                if (path_occupied(name)) return false;  // taken meanwhile: the next name
                return named.error().context(fmt::format("could not write {}", name.string()));
            });
        },
        .shown = backup,
        .database = db};
    const store::CompanionWatch source_watch(source), db_watch(db);
    std::optional<fs::path> named;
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
        named = std::move(replaced);
        return Status::Ok();
    };
    Status done = replace();
    // A run that failed because its file went says so.
    if (!done.ok() && !scratch->names_claimed_file()) done = store::check_still_named(*scratch);
    scratch.reset();
    source_watch.settle();
    db_watch.settle();
    QV_CHECK(done);
    return named;
}

}  // namespace qv::cli::commands
