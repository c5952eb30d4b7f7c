#include "corelib/snapshot_repo/clone.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "corelib/snapshot_repo/checkout.h"
#include "corelib/snapshot_repo/db_files.h"
#include "corelib/snapshot_repo/remote.h"
#include "corelib/snapshot_repo/remote_chain.h"
#include "corelib/snapshot_repo/repo_config.h"
#include "corelib/snapshot_repo/state_dir.h"
#include "corelib/snapshot_repo/transport.h"
#include "corelib/store/built_file.h"
#include "corelib/store/run_files.h"
#include "corelib/util/json.h"
#include "corelib/util/test_steps.h"

namespace qv::cli::commands::git {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kRecentLessons = 3;

// The remote a clone reads and the token its origin entry keeps: only a
// token that came from the configuration is saved, never the environment's.
struct Source {
    Remote remote;
    std::optional<std::string> saved_token;
};

Result<Source> clone_source(const RepoConfig& config, const std::string& source) {
    if (source.starts_with("http://") || source.starts_with("https://")) {
        return Source{parse_remote_spec(source, env_auth_token()), std::nullopt};
    }
    if (auto entry = lookup_remote(config, source)) {
        std::optional<std::string> token;
        if (entry->token && !entry->token->empty()) token = entry->token;
        Remote remote = parse_remote_spec(entry->url, token);
        return Source{std::move(remote), remote.is_url() ? token : std::nullopt};
    }
    if (looks_like_path(source)) return Source{parse_remote_spec(source, std::nullopt), std::nullopt};
    return Error(fmt::format(
        "'{0}' is neither a path/URL nor a registered agent \u2014 run `cloud register {0} <server-url>` first",
        source));
}

json::Json origin_entry(const Source& source) {
    const Remote& r = source.remote;
    json::Json token = source.saved_token ? json::Json(*source.saved_token) : json::Json(nullptr);
    return json::Json{{"url", r.is_url() ? r.url : "file://" + r.path.string()}, {"token", std::move(token)}};
}

struct Built {
    io::ImportReport report;
    Counts counts;
    std::vector<store::LessonTexts> lessons;
    // The rows the import wrote, which the file must hold when installed.
    store::ContentCounts written;
};

// Imports the chain into a new database in the file the run claims as
// `claim`, closed and without companions: releasing the store closes all
// its connections, and the last one to close (nobody else knows the file)
// folds the log into the file and removes it. The file's companions are its
// own only while its name names it: once it went, they go with the claim.
Result<Built> build_database(const files::RunClaim& claim, const fs::path& db, const Remote& remote,
                             const std::vector<std::string>& chain) {
    const fs::path& temp = claim.path();
    Built b;
    {
        QV_TRY(store, store::CausalStore::open(temp));
        QV_TRY(report, apply_commit(store, remote, chain));
        QV_TRY(counts, snapshot_counts(store));
        QV_TRY(lessons, recent_lessons(store));
        QV_TRY(pc, store.conn());
        QV_TRY(written, store::count_content(*pc));
        b = Built{report, counts, std::move(lessons), written};
        steps::reached(kStepRebuildImported);
    }
    QV_CHECK(store::check_still_named(claim));
    QV_CHECK(fold_new_content(temp, db));
    QV_CHECK(drop_companions(temp));
    steps::reached(kStepRebuilt);
    return b;
}

// Gives the file the run built in `temp` the name `db`, unless something
// appeared there meanwhile (link refuses an existing name; rename would
// replace it), once it is checked to hold what was `written`. The link is
// made from the claimed file's descriptor, so it is the file built and no
// other, whatever its name names by then; the name is checked as well, so
// that a run whose file was removed or replaced fails.
Status install(const files::RunClaim& temp, const store::ContentCounts& written, const fs::path& db) {
    {
        QV_TRY(checked, store::open_built(temp, written));
        (void)checked;
    }
    // The link names the file as it lies: one cut short meanwhile is not
    // installed (the window between this look and the link stays).
    QV_CHECK(store::check_still_whole(temp));
    const std::string held = fmt::format("/proc/self/fd/{}", temp.fd());
    int rc = ::linkat(AT_FDCWD, held.c_str(), AT_FDCWD, db.c_str(), AT_SYMLINK_FOLLOW);
    // Without /proc, the name checked just now.
    if (rc != 0 && errno == ENOENT && !entry_exists(held)) rc = ::link(temp.path().c_str(), db.c_str());
    if (rc != 0) {
        const int err = errno;
        if (err == EEXIST) return Error(fmt::format("refusing to clone over existing DB {}", db.string()));
        return Error(std::generic_category().message(err)).context(fmt::format("install {}", db.string()));
    }
    return Status::Ok();
}

// The directories a clone creates for `db`: its missing parents, outermost
// first, and its state directory when that is missing too.
std::vector<fs::path> missing_dirs(const fs::path& db) {
    std::vector<fs::path> missing;
    for (fs::path p = db.parent_path(); !p.empty() && !entry_exists(p); p = p.parent_path()) {
        missing.insert(missing.begin(), p);
        if (p == p.parent_path()) break;
    }
    if (!entry_exists(state_dir(db))) missing.push_back(state_dir(db));
    return missing;
}

// Removes what a failed clone created: the state directory whole, the
// parent directories only while they are empty.
void remove_created(const std::vector<fs::path>& created, const fs::path& state) {
    std::error_code ec;
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
        if (*it == state) {
            fs::remove_all(*it, ec);
        } else {
            fs::remove(*it, ec);
        }
    }
}

struct Cloned {
    CloneReport report;
    Source source;
};

// The clone up to the installed database: the steps whose failure leaves
// the directories it created to be removed.
Result<Cloned> clone_into(const fs::path& db, const fs::path& state, const std::string& source_word) {
    if (db.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(db.parent_path(), ec);
        if (ec) return Error(ec.message());
    }
    QV_CHECK(ensure_repo_dirs(state));
    // Read as a writer: a file the origin entry could not be added to stops
    // the clone before any database exists.
    QV_TRY(config, load_repo_config_for_update(state));
    QV_TRY(source, clone_source(config, source_word));
    const Remote& remote = source.remote;
    QV_TRY(head, remote_head(remote));
    if (!head) return Error(fmt::format("nothing to clone (remote is empty): {}", remote.label()));
    QV_TRY(chain, walk_remote_chain(remote, *head, std::nullopt));
    QV_CHECK(ensure_local_object(remote, state, chain.oldest_first));

    store::remove_dead_runs_beside(db);
    QV_TRY(temp, store::claim_run_file_beside(db, store::kCloneRun, store::new_content_of(db)));
    auto built = build_database(*temp, db, remote, chain.oldest_first);
    // A build that failed because its file went says so.
    if (!built.ok()) QV_CHECK(store::check_still_named(*temp));
    Status installed = built.ok() ? install(*temp, built->written, db)
                                  : Status(store::new_content_error(built.error(), temp->path(), db));
    temp.reset();
    QV_CHECK(installed);
    CloneReport report{.agent_id = chain.head.agent_id,
                       .head = *head,
                       .origin = remote.label(),
                       .imported = built->report,
                       .counts = built->counts,
                       .lessons = std::move(built->lessons)};
    return Cloned{std::move(report), std::move(source)};
}

}  // namespace

Result<CloneReport> clone_remote(const fs::path& db, const std::string& source_word) {
    if (entry_exists(db)) return Error(fmt::format("refusing to clone over existing DB {}", db.string()));
    const fs::path state = state_dir(db);
    const std::vector<fs::path> created = missing_dirs(db);
    auto cloned = clone_into(db, state, source_word);
    if (!cloned.ok()) {
        remove_created(created, state);
        return cloned.error();
    }
    // Made before the database was: now it takes the database's mode.
    if (std::find(created.begin(), created.end(), state) != created.end()) give_state_mode(state);
    QV_CHECK(set_head(state, cloned->report.head));
    QV_CHECK(set_remote_entry(state, "origin", origin_entry(cloned->source)));
    return std::move(cloned->report);
}

Result<std::vector<store::LessonTexts>> recent_lessons(const store::CausalStore& store) {
    return store::newest_live_lessons(store, kRecentLessons);
}

}  // namespace qv::cli::commands::git
