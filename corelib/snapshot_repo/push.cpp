#include "corelib/snapshot_repo/push.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "corelib/snapshot_repo/history.h"
#include "corelib/snapshot_repo/remote.h"
#include "corelib/snapshot_repo/state_dir.h"
#include "corelib/snapshot_repo/transport.h"
#include "corelib/util/files.h"

namespace qv::cli::commands::git {

namespace fs = std::filesystem;

namespace {

Error not_fast_forward(std::string_view remote_head) {
    return Error(fmt::format("remote has commit(s) you don't (remote HEAD {}) \u2014 pull first (fast-forward check)",
                             short_hash(remote_head)));
}

// The local commits after `remote_head`, oldest first; each is read and
// verified on the way. Error: not_fast_forward when the walk reaches the
// first commit without meeting a remote head, read_commit's, a loop.
Result<std::vector<std::string>> commits_to_push(const fs::path& state, const std::string& local,
                                                 const std::optional<std::string>& remote_head) {
    std::vector<std::string> newest_first;
    if (local == remote_head) return newest_first;
    ParentWalk walk(state);
    QV_CHECK(walk.start(local));
    for (;;) {
        newest_first.push_back(walk.hash());
        const std::optional<std::string>& parent = walk.commit().parent;
        if (!parent) {
            if (remote_head) return not_fast_forward(*remote_head);
            break;
        }
        if (parent == remote_head) break;
        QV_CHECK(walk.parent());
        walk.advance();
    }
    std::reverse(newest_first.begin(), newest_first.end());
    return newest_first;
}

// A remote takes objects of at most kMaxObjectBytes (a sync server answers
// 413; clone and pull refuse a larger file of a path remote, whose head would
// then be unreadable for everyone), so a larger one is refused before
// anything is sent.
Status fits_a_remote(const fs::path& state, const std::string& hash) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(state / "objects" / hash, ec);
    if (ec || size <= kMaxObjectBytes) return Status::Ok();  // a read failure is the upload's to report
    return Error(fmt::format("commit {} is too large to push: {} bytes, over the {} bytes a remote takes",
                             short_hash(hash), size, kMaxObjectBytes));
}

// The fast-forward error for a ref another client moved meanwhile, naming
// the head the remote has now (`now`) when it could be read.
Error ref_moved(const Error& moved, const Result<std::optional<std::string>>& now,
                const std::optional<std::string>& read_before) {
    const std::optional<std::string> shown = now.ok() && *now ? *now : read_before;
    Error e = not_fast_forward(shown.value_or("(none)"));
    e.causes = moved.causes;
    return e;
}

}  // namespace

Result<PushReport> push_to_remote(const fs::path& db, const std::optional<std::string>& remote_arg) {
    QV_TRY(state, usable_state_dir(db));
    QV_TRY(remote, resolve_remote(state, remote_arg));
    PushReport out{.outcome = PushReport::Outcome::UpToDate, .commits = 0, .remote = remote.label()};
    const std::optional<std::string> local = read_ref(head_ref_path(state));
    if (!local) {
        out.outcome = PushReport::Outcome::NoCommits;
        return out;
    }
    QV_TRY(theirs, remote_head(remote));
    QV_TRY(send, commits_to_push(state, *local, theirs));
    if (send.empty()) return out;
    for (const std::string& hash : send) QV_CHECK(fits_a_remote(state, hash));
    for (const std::string& hash : send) {
        auto text = files::read_file_capped(state / "objects" / hash, kMaxObjectBytes);
        if (!text.ok())
            return text.error().context(fmt::format("local object {} missing (corrupt .qv?)", short_hash(hash)));
        QV_CHECK(put_object(remote, hash, *text));
    }
    Status moved = put_remote_ref(remote, *local, theirs);
    if (!moved.ok() && moved.error().kind == ErrorKind::Conflict) {
        // Lost the race to a push of this very head: the remote is where we meant it to be.
        auto now = remote_head(remote);
        if (now.ok() && *now == local) return out;
        return ref_moved(moved.error(), now, theirs);
    }
    QV_CHECK(moved);
    out.outcome = PushReport::Outcome::Pushed;
    out.commits = send.size();
    return out;
}

}  // namespace qv::cli::commands::git
