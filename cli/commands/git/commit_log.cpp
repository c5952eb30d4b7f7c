#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/commands/db_path.h"
#include "cli/commands/git/commands.h"
#include "cli/commands/git/history.h"
#include "cli/commands/git/state_dir.h"
#include "cli/commands/git/words.h"
#include "corelib/util/clock.h"
#include "corelib/util/env.h"
#include "corelib/util/numbers.h"
#include "corelib/util/text.h"

namespace qv::cli::commands::git {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultAgent = "local";
// The widest span of years a commit time is shown as a date.
constexpr int64_t kMaxYear = 262142;

struct CommitArgs {
    std::vector<std::string> message_parts;
    std::optional<std::string> db;
};

Result<CommitArgs> parse_commit_args(const Words& words) {
    CommitArgs a;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "-m" || w == "--message") {
            if (++i == words.size()) return Error("-m requires a message");
            a.message_parts.push_back(words[i]);
        } else {
            QV_CHECK(read_common_word(words, i, a.db));
        }
    }
    return a;
}

struct LogArgs {
    bool oneline = false;
    std::optional<uint64_t> limit;
    std::optional<std::string> db;
};

Result<LogArgs> parse_log_args(const Words& words) {
    LogArgs a;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--oneline") {
            a.oneline = true;
        } else if (w == "--limit") {
            if (++i == words.size()) return Error("--limit requires a number");
            auto n = num::parse_u64(words[i]);
            if (!n.ok()) return n.error().context("--limit must be an integer");
            a.limit = *n;
        } else {
            QV_CHECK(read_common_word(words, i, a.db));
        }
    }
    return a;
}

// QUORVEL_AGENT_ID as set (empty stays empty) when it is valid UTF-8.
std::string agent_id() { return env::utf8("QUORVEL_AGENT_ID").value_or(std::string(kDefaultAgent)); }

Status run_commit(const CommitArgs& a, const Io& io) {
    const std::string message = text::trim(text::join(a.message_parts, " "));
    if (message.empty()) return Error("commit requires -m <message> (git philosophy: messages are human intent)");
    const fs::path db = db_path_or_default(a.db);
    const fs::path state = state_dir(db);
    QV_CHECK(ensure_repo_dirs(state));
    QV_TRY(store, open_store(db));
    QV_TRY(snap, snapshot_records(store));
    const std::string body = join_records(snap.records);
    const std::string hash = body_hash(body);
    const std::optional<std::string> head = read_ref(head_ref_path(state));
    if (head == hash) {
        io.out << "nothing to commit, working tree clean\n";
        return Status::Ok();
    }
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
    QV_CHECK(write_atomic(object, build_commit_object(meta, body)));
    QV_CHECK(set_head(state, hash));
    std::optional<CommitMeta> parent;
    if (head) {
        QV_TRY(p, read_commit_meta(state, *head));
        parent = std::move(p);
    }
    const CountsDelta d = counts_delta(snap.counts, parent ? &*parent : nullptr);
    io.out << fmt::format("commit {} \u2014 {}  (\u0394 edges {:+}, meta_edges {:+}, chunks {:+})\n", short_hash(hash),
                          message, d.edges, d.meta_edges, d.chunks);
    return Status::Ok();
}

void print_commit(const Io& io, const ParentWalk& walk, const CountsDelta& d, bool oneline) {
    const CommitMeta& m = walk.commit();
    const std::string when = format_commit_time(m.created_at);
    if (oneline) {
        io.out << fmt::format("{} {}  {}\n", short_hash(walk.hash()), when, m.message);
        return;
    }
    io.out << fmt::format("commit {} ({})\n", short_hash(walk.hash()), m.message)
           << fmt::format("  Author: agent <{}>\n", m.agent_id) << fmt::format("  Date:   {}\n", when)
           << fmt::format("  \u0394 edges {:+}, meta_edges {:+}, chunks {:+}\n", d.edges, d.meta_edges, d.chunks)
           << '\n';
}

Status run_log(const LogArgs& a, const Io& io) {
    const fs::path state = state_dir(db_path_or_default(a.db));
    const std::optional<std::string> head = read_ref(head_ref_path(state));
    if (!head) {
        io.out << "(no commits yet)\n";
        return Status::Ok();
    }
    ParentWalk walk(state);
    QV_CHECK(walk.start(*head));
    for (uint64_t shown = 0;;) {
        QV_TRY(parent, walk.parent());
        print_commit(io, walk, counts_delta(walk.commit().counts, parent), a.oneline);
        ++shown;
        if ((a.limit && shown >= *a.limit) || parent == nullptr) return Status::Ok();
        walk.advance();
    }
}

}  // namespace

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

CommandResult cmd_commit(const Words& words, const Io& io) {
    auto args = parse_commit_args(words);
    if (!args.ok()) return args.error();
    return run_commit(*args, io);
}

CommandResult cmd_log(const Words& words, const Io& io) {
    auto args = parse_log_args(words);
    if (!args.ok()) return args.error();
    return run_log(*args, io);
}

}  // namespace qv::cli::commands::git
