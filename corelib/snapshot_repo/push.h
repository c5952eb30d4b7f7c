// `push`: sends the local commits a remote lacks, oldest first, then moves
// its ref from the head it had (a remote head off the local chain, or one
// moved meanwhile, is refused). Nothing local is written.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "corelib/util/result.h"

// Namespace commands::git: the name the snapshot commands give this step.
namespace qv::cli::commands::git {

struct PushReport {
    enum class Outcome {
        NoCommits,  // the local head is unborn
        UpToDate,   // the remote already has the local head
        Pushed,
    };
    Outcome outcome = Outcome::UpToDate;
    size_t commits = 0;  // commits sent
    std::string remote;  // the remote's label
};

// Pushes the state directory of the database `db` to the remote
// `remote_arg` names (resolve_remote). Errors: resolve_remote's, the
// transport's, "remote has commit(s) you don't (remote HEAD {:.8}) — pull
// first (fast-forward check)" (also when another push moved the remote's
// ref meanwhile, with what the remote said as cause), "local object {:.8}
// missing (corrupt .qv?)", read_commit's, "commit {:.8} is too large to
// push: {} bytes, over the {} bytes a remote takes" (kMaxObjectBytes; checked
// for every commit before any is sent).
Result<PushReport> push_to_remote(const std::filesystem::path& db, const std::optional<std::string>& remote_arg);

}  // namespace qv::cli::commands::git
