#include "corelib/snapshot_repo/checkout.h"

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "corelib/share/import.h"
#include "corelib/snapshot_repo/db_files.h"
#include "corelib/snapshot_repo/history.h"
#include "corelib/snapshot_repo/state_dir.h"
#include "corelib/store/built_file.h"
#include "corelib/store/file_copies.h"
#include "corelib/store/run_files.h"
#include "corelib/util/database_mode.h"
#include "corelib/util/file.h"
#include "corelib/util/files.h"
#include "corelib/util/numbers.h"
#include "corelib/util/run_claim.h"
#include "corelib/util/test_steps.h"
#include "corelib/util/working_file.h"

namespace qv::cli::commands::git {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeadWord = "HEAD";
constexpr size_t kMinPrefix = 8;

Error too_short(std::string_view ref) {
    return Error(fmt::format("commit reference too short: '{}' (use >=8 hex chars, HEAD, or HEAD~N)", ref));
}

Result<std::string> walk_back(const fs::path& state, const std::string& head, uint64_t n) {
    ParentWalk walk(state);
    QV_CHECK(walk.start(head));
    for (uint64_t i = 0; i < n; ++i) {
        QV_TRY(parent, walk.parent());
        if (parent == nullptr) return Error("HEAD~N walks past the first commit");
        walk.advance();
    }
    return walk.hash();
}

// The one object whose name begins with `prefix`; names are compared as
// bytes and no path is built from the prefix.
Result<std::string> find_by_prefix(const fs::path& state, std::string_view prefix) {
    std::vector<std::string> matches;
    std::error_code ec;
    for (fs::directory_iterator it(state / "objects", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() == 64 && name.starts_with(prefix)) matches.push_back(name);
    }
    if (matches.empty()) return Error(fmt::format("commit '{}' not found locally (pull first?)", short_hash(prefix)));
    if (matches.size() > 1) {
        return Error(fmt::format("ambiguous commit prefix '{}': matches {}", short_hash(prefix), matches.size()));
    }
    return matches[0];
}

Result<std::string> resolve(const fs::path& state, const std::string& ref, const std::optional<std::string>& head) {
    if (ref.size() < kHeadWord.size()) return too_short(ref);
    if (ref.starts_with(kHeadWord)) {
        if (ref.size() == kHeadWord.size()) {
            if (!head) return Error("no commits yet (HEAD is unborn)");
            return *head;
        }
        if (ref[4] != '~') return Error("expected HEAD or HEAD~N");
        auto n = num::parse_u64(std::string_view(ref).substr(5));
        if (n.ok() && *n > UINT32_MAX) n = Error("number too large to fit in target type");
        if (!n.ok()) return n.error().context("expected HEAD or HEAD~N");
        if (!head) return Error("no commits yet (HEAD is unborn)");
        return walk_back(state, *head, *n);
    }
    if (ref.size() == 64) return ref;
    if (ref.size() < kMinPrefix) return too_short(ref);
    return find_by_prefix(state, ref);
}

// The file a database path names: a link is followed to the file SQLite
// opens (its companions lie beside that file); a path with nothing there yet
// stays as given.
fs::path live_file(const fs::path& db) {
    std::error_code ec;
    fs::path real = fs::canonical(db, ec);
    return ec ? db : real;
}

// The raw copy of a file SQLite cannot read (damaged, not a database),
// which is what a checkout is for: it and its log are copied as they lie,
// whole under the backup's temporary name, synced, then named. Nobody can
// read or write such a file, so no write falls between this copy and the
// install. Returns the backup's name.
Result<fs::path> backup_unreadable(const fs::path& live, const store::BackupTarget& backup) {
    auto claimed = files::claim_run_file(backup.dir, backup.run_name, backup.database);
    if (!claimed.ok()) return claimed.error().context(fmt::format("could not write {}", backup.shown.string()));
    const fs::path part = (*claimed)->path();
    bool log_copied = false;
    for (const char* suffix : {"", "-wal"}) {
        const fs::path from = with_suffix(live, suffix);
        if (*suffix != '\0' && !entry_exists(from)) continue;
        const fs::path to = with_suffix(part, suffix);
        std::error_code ec;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        // The copy and its log take the database's mode (for root, its owner
        // too), whatever the file copied had.
        if (const auto like = files::database_mode(backup.database); like && !ec) files::give_mode_at(to, *like);
        Status synced = ec ? Status(Error(ec.message())) : files::sync_file(to);
        if (!synced.ok()) {
            return synced.error().context(
                fmt::format("could not write {}", with_suffix(backup.shown, suffix).string()));
        }
        log_copied = *suffix != '\0';
    }
    // Naming the file chooses the name; its log follows it there.
    QV_TRY(named, backup.publish(part));
    if (log_copied) {
        Status log = files::rename_no_replace(with_suffix(part, "-wal"), with_suffix(named, "-wal"));
        if (!log.ok()) {
            std::error_code ec;
            fs::remove(with_suffix(part, "-wal"), ec);
            remove_with_companions(named);
            return log.error().context(fmt::format("could not write {}", with_suffix(named, "-wal").string()));
        }
    }
    return named;
}

// Empties a file SQLite cannot read and removes its companions, so the
// rebuilt content goes in over a clean start. Nobody can read such a file,
// so emptying it in place takes nothing from another process; the file (and
// a link to it) stays.
Status empty_unreadable(const fs::path& live) {
    std::error_code ec;
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(with_suffix(live, suffix), ec);
    // Its feed only: another memory may be named "<live>-feed".
    files::remove_working_file(with_suffix(live, files::kFeedSuffix), files::kFeedFile);
    fs::resize_file(live, 0, ec);
    if (ec) return Error(ec.message()).context("empty " + live.string());
    return Status::Ok();
}

// What the live file is before the install.
enum class LiveState { kMissing, kReadable, kUnreadable };

// What the rebuild takes from the live file, read before the write lock.
struct Live {
    LiveState state = LiveState::kMissing;
    // The page size of a readable file: the online backup into a WAL
    // database copies pages of its size only.
    std::optional<int64_t> page_size;
    // The ids of its lessons, which the rebuilt rows keep; none when SQLite
    // reads the file's schema but finds its rows damaged.
    std::optional<io::KeptIds> kept_ids;
};

Result<Live> read_live(const fs::path& db, const fs::path& live_path) {
    Live live;
    if (!file::has_metadata(db)) return live;
    if (store::refused_as_damaged(live_path)) {
        live.state = LiveState::kUnreadable;
        return live;
    }
    live.state = LiveState::kReadable;
    QV_TRY(conn, store::open_existing(live_path));
    QV_TRY(size, store::page_size_of(conn));
    QV_TRY(kept, io::KeptIds::read(conn));
    live.page_size = size;
    live.kept_ids = std::move(kept);
    return live;
}

struct Rebuilt {
    uint64_t imported = 0;
    Counts counts;
    // The rows the import wrote, which the file must hold when installed.
    store::ContentCounts written;
};

// Builds the commit's database in the file the run claims as `claim`,
// closed and without companions, with the live file's page size and lesson
// ids. Releasing the store closes all its connections; the last one to
// close (nobody else knows the file) folds the log into the file and
// removes it, and what it could not fold (the disk full) is folded again
// where the failure has a reason to give. The file's companions are its
// own only while its name names it: once it went, they go with the claim.
Result<Rebuilt> build(const files::RunClaim& claim, const Commit& commit, Live& live, const fs::path& db) {
    const fs::path& temp = claim.path();
    if (live.page_size) QV_CHECK(store::create_with_page_size(temp, *live.page_size));
    Rebuilt r;
    {
        QV_TRY(store, store::CausalStore::open(temp));
        io::ImportOptions options{.keep_repeats = true};
        if (live.kept_ids) options.kept_ids = &*live.kept_ids;
        QV_TRY(report, io::import_records(store, join_records(commit.records), options));
        QV_TRY(counts, snapshot_counts(store));
        QV_TRY(pc, store.conn());
        QV_TRY(written, store::count_content(*pc));
        r.imported = report.imported;
        r.counts = counts;
        r.written = written;
        steps::reached(kStepRebuildImported);
    }
    QV_CHECK(store::check_still_named(claim));
    QV_CHECK(fold_new_content(temp, db));
    QV_CHECK(drop_companions(temp));
    steps::reached(kStepRebuilt);
    return r;
}

// The build, its SQLite failures naming the database it is for (the
// temporary file goes).
Result<Rebuilt> rebuild(const files::RunClaim& temp, const Commit& commit, Live& live, const fs::path& db) {
    auto built = build(temp, commit, live, db);
    if (!built.ok()) return store::new_content_error(built.error(), temp.path(), db);
    return built;
}

// Puts the content the run built in `temp` (open on `built`) into the live
// file. A file that was there is first copied to a new backup in the state
// directory: under the same write lock as the install for a file SQLite
// reads, so every write acknowledged before the install is in the backup,
// and the ids the file handed out stay handed out. Returns the backup; a
// failure removes it.
Result<std::optional<fs::path>> install_rebuilt(const files::RunClaim& temp, sqlite::Connection& built,
                                                const fs::path& live, const Live& read, const fs::path& state) {
    if (read.state == LiveState::kMissing) return store::replace_content(temp, built, live, nullptr);
    QV_CHECK(ensure_repo_dirs(state));
    const store::BackupTarget backup = backup_target(state, kPreCheckout);
    if (read.state == LiveState::kReadable) {
        if (!read.kept_ids) return store::replace_content(temp, built, live, &backup);
        const store::NewLessonIds new_ids{.edges_above = read.kept_ids->edges_handed_out(),
                                          .meta_edges_above = read.kept_ids->meta_edges_handed_out()};
        return store::replace_content(temp, built, live, &backup, &new_ids);
    }
    QV_TRY(named, backup_unreadable(live, backup));
    Status installed = empty_unreadable(live);
    if (installed.ok()) {
        auto replaced = store::replace_content(temp, built, live, nullptr);
        if (!replaced.ok()) installed = replaced.error();
    }
    if (!installed.ok()) {
        remove_with_companions(named);
        return installed.error();
    }
    return std::optional<fs::path>(named);
}

struct Replaced {
    Rebuilt rebuilt;
    std::optional<fs::path> backup;
};

// Reads the live file, rebuilds the commit beside it in a file the run
// claims and installs that, from a connection on the very file it built.
// The temporary database goes with the claim whether this succeeds or not.
Result<Replaced> replace_live(const fs::path& db, const fs::path& live, const fs::path& state, const Commit& commit) {
    QV_TRY(read, read_live(db, live));
    QV_TRY(temp, store::claim_run_file_beside(db, store::kCheckoutRun, store::new_content_of(db)));
    auto replaced = [&]() -> Result<Replaced> {
        QV_TRY(rebuilt, rebuild(*temp, commit, read, db));
        QV_TRY(built, store::open_built(*temp, rebuilt.written));
        QV_TRY(backup, install_rebuilt(*temp, built, live, read, state));
        return Replaced{rebuilt, backup};
    }();
    // A run that failed because its file went says so.
    if (!replaced.ok() && !temp->names_claimed_file()) return store::check_still_named(*temp).error();
    return replaced;
}

}  // namespace

Result<CheckoutReport> checkout_commit(const fs::path& db, const std::string& ref) {
    QV_TRY(state, usable_state_dir(db));
    if (!entry_exists(head_ref_path(state)) && !entry_exists(state / "objects")) {
        return Error(fmt::format("not a memory repo (no .qv state next to {}); commit first", db.string()));
    }
    QV_CHECK(ensure_repo_dirs(state));
    // What runs killed midway left: rebuilt databases and unnamed backups.
    store::remove_dead_runs_beside(db);
    remove_dead_backup_parts(state);
    const std::optional<std::string> head = read_ref(head_ref_path(state));
    QV_TRY(target, resolve(state, ref, head));
    QV_TRY(commit, read_commit(state, target));

    // The rebuilt content goes into the live file through SQLite's own
    // locking (the online backup): the file is never renamed over or removed,
    // so another process that has it open, or opens it meanwhile, sees the
    // old content or the new, and its log always belongs to the file. The
    // rebuild reads only the live file's page size and lesson ids, so it
    // runs first, outside the lock that the backup and the install share;
    // what the file handed out meanwhile is seen under the lock.
    const fs::path live = live_file(db);
    const store::CompanionWatch watch(live);
    auto replaced = replace_live(db, live, state, commit);
    watch.settle();
    QV_TRY(done, replaced);
    QV_CHECK(set_head(state, target));
    return CheckoutReport{.target = target,
                          .message = commit.meta.message,
                          .has_records = !commit.records.empty(),
                          .imported = done.rebuilt.imported,
                          .counts = done.rebuilt.counts,
                          .backup = done.backup};
}

}  // namespace qv::cli::commands::git
