/*
 * Brings commits from a remote into a state directory and a store. walk_remote_chain follows
 * parent links from a head and turns the result round, so that the list it returns has parents
 * before children, the order apply_commit relies on when it imports. The steps share no state
 * beyond such hash lists: each asks the remote for what it needs, and the first error ends the
 * step.
 */
#include "corelib/snapshot_repo/remote_chain.h"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "corelib/snapshot_repo/history.h"
#include "corelib/snapshot_repo/state_dir.h"
#include "corelib/snapshot_repo/transport.h"
#include "corelib/store/file_copies.h"
#include "corelib/util/file.h"

namespace qv::cli::commands::git {

namespace fs = std::filesystem;

Result<RemoteChain> walk_remote_chain(const Remote& remote, const std::string& head,
                                      const std::optional<std::string>& stop) {
    RemoteChain chain;
    std::unordered_set<std::string> seen;
    std::string current = head;
    for (;;) {
        // Tested before anything is fetched: for C → B → A with stop A, the list is B, C and
        // met_stop is set. If stop is not on the chain, the walk ends at the commit without a
        // parent and met_stop stays false.
        if (stop && current == *stop) {
            chain.met_stop = true;
            break;
        }
        if (!seen.insert(current).second) return history_loop_error(current);
        chain.oldest_first.push_back(current);
        QV_TRY(meta, fetch_commit_meta(remote, current));
        // Copied out first, because the head's meta is moved from on the next line.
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
        // Must precede the write: an entry that exists is skipped above, so a bad object once
        // stored would not be fetched again.
        QV_CHECK(verify_commit_object(text, hash));
        QV_CHECK(write_state_file(state, path, text));
    }
    return Status::Ok();
}

Result<io::ImportReport> apply_commit(const store::CausalStore& store, const Remote& remote,
                                      const std::vector<std::string>& hashes) {
    io::ImportReport sum;
    io::ImportOptions options;
    options.align = true;
    options.keep_repeats = true;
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

}  // namespace qv::cli::commands::git
