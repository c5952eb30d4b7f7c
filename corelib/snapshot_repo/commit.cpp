#include "corelib/snapshot_repo/commit.h"

#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "corelib/snapshot_repo/state_dir.h"
#include "corelib/snapshot_repo/store_snapshot.h"
#include "corelib/util/clock.h"
#include "corelib/util/env.h"

namespace qv::cli::commands::git {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultAgent = "local";
// The widest span of years a commit time is shown as a date.
constexpr int64_t kMaxYear = 262142;

// QUORVEL_AGENT_ID as set (empty stays empty) when it is valid UTF-8.
std::string agent_id() { return env::utf8("QUORVEL_AGENT_ID").value_or(std::string(kDefaultAgent)); }

}  // namespace

Result<CommitOutcome> commit_store(const fs::path& db, const std::string& message) {
    const fs::path state = state_dir(db);
    QV_CHECK(ensure_repo_dirs(state));
    QV_TRY(store, store::CausalStore::open(db));
    QV_TRY(snap, snapshot_records(store));
    const std::string body = join_records(snap.records);
    const std::string hash = body_hash(body);
    const std::optional<std::string> head = read_ref(head_ref_path(state));
    if (head == hash) return CommitOutcome{.clean = true, .hash = hash, .delta = {}};
    // The name covers the body only: an older commit of the same content
    // would be replaced by this one and its parent link would loop.
    const fs::path object = state / "objects" / hash;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(object, ec))) {
        return Error(fmt::format(
            "the store matches commit {0}, which is not the head: nothing written (`checkout {0}` returns to it)",
            short_hash(hash)));
    }
    const CommitMeta meta{.format_version = kCommitFormatVersion,
                          .hash = hash,
                          .parent = head,
                          .message = message,
                          .agent_id = agent_id(),
                          .created_at = clock::now_secs(),
                          .counts = snap.counts};
    QV_CHECK(write_state_file(state, object, build_commit_object(meta, body)));
    QV_CHECK(set_head(state, hash));
    std::optional<CommitMeta> parent;
    if (head) {
        QV_TRY(p, read_commit_meta(state, *head));
        parent = std::move(p);
    }
    return CommitOutcome{.clean = false, .hash = hash, .delta = counts_delta(snap.counts, parent ? &*parent : nullptr)};
}

std::string format_commit_time(int64_t seconds) {
    const int64_t days = seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0);
    const int64_t rest = seconds - days * 86400;
    int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    // Beyond any calendar a date library shows: the bare number.
    if (days > kMaxYear * 366 || days < -kMaxYear * 366) return std::to_string(seconds);
    clock::civil_from_days(days, year, month, day);
    if (year > kMaxYear || year < -kMaxYear) return std::to_string(seconds);
    const std::string y = year < 0 ? fmt::format("-{:04}", -year) : fmt::format("{:04}", year);
    return fmt::format("{}-{:02}-{:02} {:02}:{:02}", y, month, day, rest / 3600, rest % 3600 / 60);
}

}  // namespace qv::cli::commands::git
