#include "cli/commands/git/pull.h"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "cli/commands/db_path.h"
#include "cli/commands/git/commands.h"
#include "cli/commands/git/history.h"
#include "cli/commands/git/state_dir.h"
#include "cli/commands/git/transport.h"
#include "cli/commands/git/words.h"
#include "corelib/store/sole_access.h"
#include "corelib/util/file.h"

namespace qv::cli::commands::git {

namespace fs = std::filesystem;

namespace {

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
std::optional<fs::path> backup_before_pull(const store::CausalStore& store, const fs::path& db, const fs::path& state) {
    auto reserved = reserve_backup(state, "pre-pull");
    if (!reserved.ok()) return std::nullopt;
    if (!checkpoint_db(store, db, *reserved).ok()) return std::nullopt;
    return *reserved;
}

Status run_pull(const DbAndArgument& args, const Io& io) {
    const fs::path db = db_path_or_default(args.db);
    const fs::path state = state_dir(db);
    QV_CHECK(ensure_repo_dirs(state));
    QV_TRY(remote, resolve_remote(state, args.argument));
    if (!remote.is_url()) {
        std::error_code ec;
        if (!fs::is_directory(remote.path, ec)) {
            return Error(fmt::format("remote directory {} does not exist", remote.path.string()));
        }
    }
    QV_TRY(head, remote_head(remote));
    if (!head) {
        io.out << "nothing to pull (remote is empty)\n";
        return Status::Ok();
    }
    const std::optional<std::string> local = read_ref(head_ref_path(state));
    QV_TRY(chain, walk_remote_chain(remote, *head, local));
    if (local && !chain.met_stop) {
        QV_TRY(behind, on_local_chain(state, *local, *head));
        if (!behind) return diverged(*local, chain.oldest_first.size());
        chain.oldest_first.clear();
    }
    if (chain.oldest_first.empty()) {
        io.out << "already up to date\n";
        return Status::Ok();
    }
    QV_CHECK(ensure_local_object(remote, state, chain.oldest_first));
    QV_TRY(store, open_store(db));
    const std::optional<fs::path> backup = backup_before_pull(store, db, state);
    QV_TRY(report, apply_commit(store, remote, chain.oldest_first));
    QV_TRY(counts, snapshot_counts(store));
    QV_CHECK(set_head(state, *head));

    io.out << fmt::format("pulled {} commit(s) \u2192 working tree updated (edges {}, meta_edges {}, chunks {})\n",
                          chain.oldest_first.size(), counts.edges, counts.meta_edges, counts.chunks)
           << fmt::format("  imported {} \u00b7 aligned {} \u00b7 skipped_duplicate {} \u00b7 skipped_invalid {}\n",
                          report.imported, report.aligned, report.skipped_duplicate, report.skipped_invalid);
    if (backup) io.out << fmt::format("  pre-pull backup: {}\n", backup->string());
    if (local) io.out << "  local-only uncommitted records (if any) are preserved; commit to snapshot them\n";
    return Status::Ok();
}

}  // namespace

Result<RemoteChain> walk_remote_chain(const Remote& remote, const std::string& head,
                                      const std::optional<std::string>& stop) {
    RemoteChain chain;
    std::unordered_set<std::string> seen;
    std::string current = head;
    for (;;) {
        if (stop && current == *stop) {
            chain.met_stop = true;
            break;
        }
        if (!seen.insert(current).second) return history_loop_error(current);
        chain.oldest_first.push_back(current);
        QV_TRY(meta, fetch_commit_meta(remote, current));
        const std::optional<std::string> parent = meta.parent;
        if (chain.oldest_first.size() == 1) chain.head = std::move(meta);
        if (!parent) break;
        current = *parent;
    }
    std::reverse(chain.oldest_first.begin(), chain.oldest_first.end());
    return chain;
}

Status ensure_local_object(const Remote& remote, const fs::path& state, const std::vector<std::string>& hashes) {
    for (const std::string& hash : hashes) {
        if (!is_commit_hash(hash)) return Error(fmt::format("invalid commit hash: {}", hash));
        const fs::path path = state / "objects" / hash;
        if (file::has_metadata(path)) continue;
        QV_TRY(text, fetch_object(remote, hash));
        QV_CHECK(verify_commit_object(text, hash));
        QV_CHECK(write_atomic(path, text));
    }
    return Status::Ok();
}

Status checkpoint_db(const store::CausalStore& store, const fs::path& db, const fs::path& backup) {
    (void)db;  // the store's own connection names the database
    std::error_code ec;
    fs::create_directories(backup.parent_path(), ec);
    if (ec) return Error(ec.message());
    Status copied = store::backup_to(store, backup);
    if (!copied.ok()) fs::remove(backup, ec);
    return copied;
}

Result<io::ImportReport> apply_commit(const store::CausalStore& store, const Remote& remote,
                                      const std::vector<std::string>& hashes) {
    io::ImportReport sum;
    io::ImportOptions options;
    options.align = true;
    for (const std::string& hash : hashes) {
        QV_TRY(commit, fetch_commit(remote, hash));
        if (commit.meta.format_version != kCommitFormatVersion) {
            return Error(fmt::format("unsupported commit format_version {}", commit.meta.format_version));
        }
        QV_TRY(report, io::import_records(store, join_records(commit.records), options));
        sum.imported += report.imported;
        sum.aligned += report.aligned;
        sum.skipped_duplicate += report.skipped_duplicate;
        sum.skipped_invalid += report.skipped_invalid;
    }
    return sum;
}

CommandResult cmd_pull(const Words& words, const Io& io) {
    QV_TRY(args, read_db_and_argument(words));
    return run_pull(args, io);
}

}  // namespace qv::cli::commands::git
