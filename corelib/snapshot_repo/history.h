// Walking the parent chain from a head. Each commit is read and verified
// once (its meta line kept, not its records); a commit met a second time ends the walk with an error, since a
// damaged or hand-edited parent link could otherwise close a loop.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>

#include "corelib/snapshot_repo/store_snapshot.h"
#include "corelib/util/result.h"

// Namespace commands::git: the name the snapshot commands give these functions.
namespace qv::cli::commands::git {

class ParentWalk {
public:
    explicit ParentWalk(std::filesystem::path state) : state_(std::move(state)) {}

    // Reads `head` as the current commit. Error: read_commit's.
    Status start(const std::string& head);
    const std::string& hash() const { return hash_; }
    const CommitMeta& commit() const { return commit_; }

    // The current commit's parent, read and verified on first call; null
    // for the first commit. Error: read_commit's, or "commit history loops
    // back to commit {:.8}".
    Result<const CommitMeta*> parent();
    // Moves to the parent that parent() read.
    void advance();

private:
    std::filesystem::path state_;
    std::unordered_set<std::string> seen_;
    std::string hash_;
    CommitMeta commit_;
    std::optional<CommitMeta> parent_;
};

// "commit history loops back to commit {:.8}": a walk met `hash` twice.
Error history_loop_error(std::string_view hash);

// Difference of two counts, member by member.
struct CountsDelta {
    int64_t edges = 0;
    int64_t meta_edges = 0;
    int64_t chunks = 0;
};
// `now` minus `before` (all of `now` without a parent).
CountsDelta counts_delta(const Counts& now, const CommitMeta* parent);

}  // namespace qv::cli::commands::git
