/*
 * Keeps the state directory beside a database: checks that it may be used, creates its parts, and
 * reads and writes its refs, objects and backups. The directory's path is the database's path plus
 * a suffix, and database_of undoes this, which is how functions given just the state directory
 * find the database whose mode new files take. Writes pass through write_whole and object reads
 * through read_object. The writers do not check the directory themselves; ensure_repo_dirs or
 * usable_state_dir does that and belongs before them.
 */
#include "corelib/snapshot_repo/state_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "corelib/snapshot_repo/db_files.h"
#include "corelib/util/clock.h"
#include "corelib/util/database_files.h"
#include "corelib/util/files.h"
#include "corelib/util/run_claim.h"
#include "corelib/util/text.h"

namespace qv::cli::commands::git {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeadContent = "ref: refs/heads/main";
constexpr std::string_view kStateIsLink =
    "{} is a symbolic link: a memory's snapshots are kept only in a directory of its own; remove the link";
constexpr std::string_view kStateNotDir = "{} is not a directory; move it away";
constexpr std::string_view kStateOfAnother = "{} belongs to {}, who may not write {}; move it away";
constexpr std::string_view kStateWider =
    "{} has mode {:04o}, wider than the {:04o} that {} gives its directories; "
    "narrow it (chmod {:o})";
// Backups taken within one second get "-1", "-2", ... up to this many.
constexpr int kMaxBackupsPerSecond = 1000;

// The text of objects/<hash>; the name is checked before the path is built.
Result<std::string> read_object(const fs::path& state, std::string_view hash) {
    if (!is_commit_hash(hash)) return Error(fmt::format("invalid commit hash: {}", hash));
    auto text = files::read_file(state / "objects" / std::string(hash));
    // An unreadable object and one that is not UTF-8 get the same context message, with the cause
    // kept inside it.
    if (!text.ok() || !text::is_valid_utf8(*text)) {
        Error cause = text.ok() ? Error("stream did not contain valid UTF-8") : text.error();
        return cause.context(fmt::format("commit {} not found locally (pull first?)", short_hash(hash)));
    }
    return text;
}

}  // namespace

fs::path state_dir(const fs::path& db) {
    // Appends to the file name itself; operator/ would have put the state directory under the
    // database path instead of beside it.
    fs::path s = db;
    s += std::string(files::kStateDirSuffix);
    return s;
}

Result<fs::path> usable_state_dir(const fs::path& db) {
    fs::path state = state_dir(db);
    QV_CHECK(check_state_dir(state));
    return state;
}

// Decides whether the state directory may be used, given the database's owner and mode. The tests
// run from the kind of entry to its owner and bits, and a directory that does not exist yet
// passes, since ensure_repo_dirs calls this before creating it.
Status check_state_dir(const fs::path& state) {
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a symbolic link and the test for links
    // below could not succeed.
    if (::lstat(state.c_str(), &st) != 0) {
        if (errno == ENOENT) return Status::Ok();
        return Error(fmt::format("{}: {}", state.string(), std::strerror(errno)));
    }
    if (S_ISLNK(st.st_mode)) return Error(fmt::format(kStateIsLink, state.string()));
    if (!S_ISDIR(st.st_mode)) return Error(fmt::format(kStateNotDir, state.string()));
    const fs::path db = database_of(state);
    struct stat db_st {};
    // Here links are followed, so a database reached through one is judged by the file it leads
    // to. An empty path from database_of fails here too and is treated as a database not made yet.
    const bool db_made = ::stat(db.c_str(), &db_st) == 0;
    if (!db_made) {
        // Beside a database not made yet (a clone's, a remote added first):
        // this process's user's, its bits what the umask gave (what it made
        // takes the database's mode once there is one).
        db_st = {};
        db_st.st_uid = ::geteuid();
        db_st.st_gid = ::getegid();
        db_st.st_mode = S_IFREG | 0600;
    }
    const mode_t dir_bits = files::DatabaseMode{db_st.st_mode & 0777}.dir_bits();
    // Describes the directory the database would call for: its owner and group, with directory
    // bits derived from its mode.
    struct stat as_dir = db_st;
    as_dir.st_mode = S_IFDIR | dir_bits;
    switch (files::fits_beside(st, as_dir)) {
        case files::Beside::kFits: return Status::Ok();
        case files::Beside::kOwner:
            return Error(fmt::format(kStateOfAnother, state.string(), files::describe_user(st.st_uid), db.string()));
        case files::Beside::kWider:
            // Without a database the 0600 above is an assumption, so wider bits are no ground for
            // refusal; a wrong owner still is.
            if (!db_made) return Status::Ok();
            return Error(fmt::format(kStateWider, state.string(), st.st_mode & 0777, dir_bits, db.string(), dir_bits));
    }
    return Status::Ok();
}

fs::path head_ref_path(const fs::path& state) { return state / "refs" / "heads" / "main"; }

// The inverse of state_dir. A path that does not end in the suffix gives an empty path, not a
// guess.
fs::path database_of(const fs::path& state) {
    const std::string& text = state.native();
    if (!std::string_view(text).ends_with(files::kStateDirSuffix)) return {};
    return fs::path(text.substr(0, text.size() - files::kStateDirSuffix.size()));
}

// None when no mode can be had from the database; writers then fall back to the umask, or to
// private for a private file.
std::optional<files::DatabaseMode> state_mode(const fs::path& state) {
    return files::database_mode(database_of(state));
}

Status ensure_repo_dirs(const fs::path& state) {
    QV_CHECK(check_state_dir(state));
    // Read once, after the check has passed, so that nothing is created in a refused directory and
    // the three subtrees take the same mode.
    const auto like = state_mode(state);
    QV_CHECK(make_dirs(state / "objects", like));
    QV_CHECK(make_dirs(state / "refs" / "heads", like));
    return make_dirs(state / "backups", like);
}

Status make_dirs(const fs::path& dir, const std::optional<files::DatabaseMode>& like) {
    Status made = files::make_directories(dir, like);
    if (!made.ok()) return Error(fmt::format("{}: {}", dir.string(), made.error().message));
    return Status::Ok();
}

namespace {

// write_atomic, a new file and the directories made taking `like`'s mode when given.
Status write_whole(const fs::path& target, std::string_view bytes, bool private_file,
                   const std::optional<files::DatabaseMode>& like) {
    const fs::path parent = target.parent_path();
    // A bare file name such as "HEAD" has no parent and is refused; callers pass the path with its
    // directory.
    if (parent.empty()) return Error("path has no parent dir");
    QV_CHECK(make_dirs(parent, like));
    files::remove_dead_temps_once(parent);
    const files::FileMode mode = private_file ? files::FileMode::Private : files::FileMode::KeepOrUmask;
    Status written =
        like ? files::replace_file_beside(target, bytes, *like, mode) : files::replace_file(target, bytes, mode);
    if (!written.ok()) return Error(fmt::format("{}: {}", target.string(), written.error().to_string()));
    return Status::Ok();
}

// Gives `path` and, for a directory, everything under it `like`'s mode,
// never following a link; `depth` levels below `path` at most.
void give_mode_below(const fs::path& path, const files::DatabaseMode& like, int depth) {
    struct stat st {};
    if (depth < 0 || ::lstat(path.c_str(), &st) != 0) return;
    files::give_mode_at(path, like);
    // lstat reports a link as a link, so one that leads to a directory ends here and the walk
    // stays inside the tree.
    if (!S_ISDIR(st.st_mode)) return;
    std::error_code ec;
    // Best effort: a directory that cannot be listed ends its own loop through `ec`, without an
    // exception or a report to the caller.
    for (fs::directory_iterator it(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // The state directory starts with 3, so refs gets 2, heads 1 and main 0; anything one
        // level further gets -1 and keeps its mode.
        give_mode_below(it->path(), like, depth - 1);
    }
}

// Levels of a state directory that give_state_mode walks: refs/heads/main
// lies three below it.
constexpr int kStateDepth = 3;

}  // namespace

Status write_atomic(const fs::path& target, std::string_view bytes, bool private_file) {
    return write_whole(target, bytes, private_file, std::nullopt);
}

Status write_state_file(const fs::path& state, const fs::path& target, std::string_view bytes, bool private_file) {
    return write_whole(target, bytes, private_file, state_mode(state));
}

void give_state_mode(const fs::path& state) {
    if (const auto like = state_mode(state)) give_mode_below(state, *like, kStateDepth);
}

// A missing, unreadable, non-UTF-8 or blank ref gives none alike, so callers cannot tell a branch
// without commits from one that fails to read. The text is not checked to be a hash here;
// read_object does that before it builds a path.
std::optional<std::string> read_ref(const fs::path& path) {
    auto content = files::read_file(path);
    if (!content.ok() || !text::is_valid_utf8(*content)) return std::nullopt;
    std::string trimmed(text::trim(*content));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

Status set_head(const fs::path& state, std::string_view hash) {
    const fs::path head = state / "HEAD";
    std::error_code ec;
    (void)fs::symlink_status(head, ec);
    // An error here means HEAD could not be looked up, as when it does not exist; one that is
    // there, even a dangling link, is left alone. The branch ref is written last, so if writing
    // HEAD fails the branch has not moved.
    if (ec) QV_CHECK(write_state_file(state, head, kHeadContent));
    return write_state_file(state, head_ref_path(state), hash);
}

namespace {

// Names the whole backup `whole` backups/{prefix}-{secs}.db, or the first of
// "-1", "-2", ... that nothing has, nor its companions' names.
Result<fs::path> name_backup(const fs::path& state, std::string_view prefix, const fs::path& whole) {
    // The time is taken once, so every attempt shares a stem: prefix "x" at second 1700000000
    // tries x-1700000000.db, then x-1700000000-1.db, and gives up after x-1700000000-999.db.
    const std::string stem = fmt::format("{}-{}", prefix, clock::now_secs());
    for (int n = 0; n < kMaxBackupsPerSecond; ++n) {
        const fs::path p = state / "backups" / (n == 0 ? stem + ".db" : fmt::format("{}-{}.db", stem, n));
        if (!files::name_is_free(p)) continue;
        // The test above merely skips names known to be taken. This rename settles it, because it
        // does not replace a file that another process put there in between.
        Status named = files::rename_no_replace(whole, p);
        if (named.ok()) return p;
        // Another backup took the name meanwhile.
        if (entry_exists(p)) continue;
        return named.error().context("backup " + p.string());
    }
    return Error(fmt::format("no free backup name for {} in {}", stem, (state / "backups").string()));
}

}  // namespace

// Describes a backup for the store to carry out: written under `dir`, then handed to `publish`,
// which gives the whole file its final name. The callback holds copies of the path and the prefix
// because it may run after this function has returned. `shown` uses the time of this call, while
// name_backup reads the clock again and may add a number, so the path that `publish` returns is
// the one to rely on.
store::BackupTarget backup_target(const fs::path& state, std::string_view prefix) {
    const std::string word(prefix);
    return store::BackupTarget{
        .dir = state / "backups",
        .run_name = word,
        .publish = [state, word](const fs::path& whole) { return name_backup(state, word, whole); },
        .shown = state / "backups" / fmt::format("{}-{}.db", word, clock::now_secs()),
        .database = database_of(state)};
}

// The sweep covers the run names listed here; backups made under another prefix need theirs added
// for their leftovers to be removed.
void remove_dead_backup_parts(const fs::path& state) {
    files::remove_unclaimed_run_files(state / "backups", {std::string(kPreCheckout), std::string(kPrePull)});
}

Result<Commit> read_commit(const fs::path& state, std::string_view hash) {
    QV_TRY(text, read_object(state, hash));
    return parse_commit_object(text, hash);
}

// Goes through the same read as read_commit, but returns the meta line without the records, which
// is enough for following parents. The hash is passed along with the text so that the content can
// be checked against its name.
Result<CommitMeta> read_commit_meta(const fs::path& state, std::string_view hash) {
    QV_TRY(text, read_object(state, hash));
    return verify_commit_object(text, hash);
}

}  // namespace qv::cli::commands::git
