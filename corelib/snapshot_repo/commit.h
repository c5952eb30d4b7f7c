// `commit`: snapshots a store as a new commit object on top of the head of
// its state directory, and the text a commit's time is shown as.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "corelib/snapshot_repo/history.h"
#include "corelib/util/result.h"

// Namespace commands::git: the name the snapshot commands give these steps.
namespace qv::cli::commands::git {

struct CommitOutcome {
    bool clean = false;  // the snapshot is the head: nothing written
    std::string hash;    // the new (or head) commit
    CountsDelta delta;   // against the parent (everything without one)
};

// Snapshots the database `db` (opened, created when missing) as a commit
// with `message` (non-empty, trimmed by the caller) by the author
// QUORVEL_AGENT_ID (as set when valid UTF-8, else "local"), writes its
// object and moves the head. A snapshot equal to the head is `clean`.
// Errors: the state directory's, the store's, the snapshot's, "the store
// matches commit {:.8}, which is not the head: nothing written (`checkout
// {:.8}` returns to it)", write_state_file's, read_commit's for the parent.
Result<CommitOutcome> commit_store(const std::filesystem::path& db, const std::string& message);

// "%Y-%m-%d %H:%M" in UTC, or the plain number when no date has it.
std::string format_commit_time(int64_t seconds);

}  // namespace qv::cli::commands::git
