/*
 * Brings a local store up to a remote's head when the two histories lie on one line. The remote
 * chain is walked back towards the local head, and the result decides between nothing to do, a
 * refusal for diverged histories, and an import. An import first secures the commit objects
 * locally, then opens and pins the store, copies it to a backup, applies the commits and moves the
 * head last.
 */
#include "corelib/snapshot_repo/pull.h"

#include <system_error>

#include <fmt/format.h>

#include "corelib/snapshot_repo/history.h"
#include "corelib/snapshot_repo/remote.h"
#include "corelib/snapshot_repo/remote_chain.h"
#include "corelib/snapshot_repo/state_dir.h"
#include "corelib/snapshot_repo/transport.h"
#include "corelib/util/file.h"

namespace qv::cli::commands::git {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPullWork = "pull";

Error diverged(std::string_view local, size_t remote_commits) {
    return Error(fmt::format(
        "histories diverged: local HEAD {} is not on the remote's chain (remote has {} commit(s) you lack). No merge "
        "in MVP \u2014 pull is fast-forward only. Clone the remote into a fresh --db if you want its state (your "
        "uncommitted records can be re-imported from a backup or export).",
        short_hash(local), remote_commits));
}

// Whether `ancestor` lies on the local chain from `head` (a remote behind
// the local history). A missing object answers no; a damaged chain is an error.
Result<bool> on_local_chain(const fs::path& state, const std::string& head, const std::string& ancestor) {
    // Answers at once for a commit this state directory never stored, without reading the whole
    // local chain.
    if (!file::has_metadata(state / "objects" / ancestor)) return false;
    ParentWalk walk(state);
    QV_CHECK(walk.start(head));
    for (;;) {
        if (walk.hash() == ancestor) return true;
        QV_TRY(parent, walk.parent());
        if (parent == nullptr) return false;
        walk.advance();
    }
}

// A copy of the database in backups/, or none when it could not be made.
std::optional<fs::path> backup_before_pull(const store::CausalStore& store, const fs::path& state) {
    auto named = store::backup_to(store, backup_target(state, kPrePull));
    // A failed backup does not stop the pull; the report then simply has no backup path.
    if (!named.ok()) return std::nullopt;
    return *named;
}

}  // namespace

Result<PullReport> pull_from_remote(const fs::path& db, const std::optional<std::string>& remote_arg) {
    const fs::path state = state_dir(db);
    QV_CHECK(ensure_repo_dirs(state));
    remove_dead_backup_parts(state);
    QV_TRY(remote, resolve_remote(state, remote_arg));
    if (!remote.is_url()) {
        std::error_code ec;
        if (!fs::is_directory(remote.path, ec)) {
            return Error(fmt::format("remote directory {} does not exist", remote.path.string()));
        }
    }
    PullReport out;
    QV_TRY(head, remote_head(remote));
    if (!head) {
        out.outcome = PullReport::Outcome::RemoteEmpty;
        return out;
    }
    const std::optional<std::string> local = read_ref(head_ref_path(state));
    QV_TRY(chain, walk_remote_chain(remote, *head, local));
    // The remote chain did not reach the local head, so either the remote is behind or the
    // histories split. With local commits A, B, C and the remote at B, the local walk from C finds
    // B; the list is cleared and the pull ends as up to date. If the remote head is not found
    // locally, the pull is refused.
    if (local && !chain.met_stop) {
        QV_TRY(behind, on_local_chain(state, *local, *head));
        if (!behind) return diverged(*local, chain.oldest_first.size());
        chain.oldest_first.clear();
    }
    // `outcome` still has its default here, UpToDate.
    if (chain.oldest_first.empty()) return out;
    QV_CHECK(ensure_local_object(remote, state, chain.oldest_first));
    QV_TRY(opened, store::CausalStore::open(db));
    QV_TRY(store, opened.pin_content(kPullWork));
    out.backup = backup_before_pull(store, state);
    QV_TRY(report, apply_commit(store, remote, chain.oldest_first));
    QV_TRY(counts, snapshot_counts(store));
    // Moved only after the import and the count succeed, so an earlier failure leaves the old head
    // as the starting point of the next pull.
    QV_CHECK(set_head(state, *head));
    out.outcome = PullReport::Outcome::Pulled;
    out.commits = chain.oldest_first.size();
    out.counts = counts;
    out.imported = report;
    out.had_local_head = local.has_value();
    return out;
}

}  // namespace qv::cli::commands::git
