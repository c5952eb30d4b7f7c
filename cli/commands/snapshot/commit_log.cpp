/*
 * Makes commits and lists them. Each command first reads its words into a struct and then runs on
 * that, so a bad word fails before the store or the history is touched. Committing hands the
 * database and the joined message to commit_store. Logging starts a ParentWalk at the head and
 * prints each commit with its change in counts against its parent, until the limit or the oldest
 * commit is reached.
 */
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/commands/db_path.h"
#include "cli/commands/snapshot/commands.h"
#include "cli/commands/snapshot/words.h"
#include "corelib/snapshot_repo/commit.h"
#include "corelib/snapshot_repo/history.h"
#include "corelib/snapshot_repo/state_dir.h"
#include "corelib/util/numbers.h"
#include "corelib/util/text.h"

namespace qv::cli::commands::git {

namespace fs = std::filesystem;

namespace {

struct CommitArgs {
    std::vector<std::string> message_parts;
    std::optional<std::string> db;
};

// The -m parts are kept apart in the order given and joined later by run_commit: `-m fix -m typo`
// becomes "fix typo".
Result<CommitArgs> parse_commit_args(const Words& words) {
    CommitArgs a;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "-m" || w == "--message") {
            // The step moves i onto the value, and the loop's own step then passes it. The next
            // word is taken as the message even when it starts with a dash.
            if (++i == words.size()) return Error("-m requires a message");
            QV_CHECK(require_utf8_word(kMessageWord, words[i]));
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

// Repeating --limit is allowed and the last value counts. Without it the limit stays empty, which
// run_log treats as no limit.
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

Status run_commit(const CommitArgs& a, const Io& io) {
    // Trimming after the join means that parts made only of blanks end up empty and are refused
    // below.
    const std::string message = text::trim(text::join(a.message_parts, " "));
    if (message.empty()) return Error("commit requires -m <message> (git philosophy: messages are human intent)");
    QV_TRY(done, commit_store(db_path_or_default(a.db), message));
    // An unchanged store is a success, not an error, so callers such as session-commit can carry
    // on after it.
    if (done.clean) {
        io.out << "nothing to commit, working tree clean\n";
        return Status::Ok();
    }
    const CountsDelta& d = done.delta;
    io.out << fmt::format("commit {} \u2014 {}  (\u0394 edges {:+}, meta_edges {:+}, chunks {:+})\n",
                          short_hash(done.hash), message, d.edges, d.meta_edges, d.chunks);
    return Status::Ok();
}

// Prints the commit the walk stands on, so it has to run before the walk advances. The delta comes
// from the caller, which has already fetched the parent.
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
    QV_TRY(state, usable_state_dir(db_path_or_default(a.db)));
    const std::optional<std::string> head = read_ref(head_ref_path(state));
    // A repository without a head is a normal state; the walk is not started, since it needs a
    // hash to start from.
    if (!head) {
        io.out << "(no commits yet)\n";
        return Status::Ok();
    }
    ParentWalk walk(state);
    QV_CHECK(walk.start(*head));
    // With --limit 2 on a chain of three, shown is 1 after the head and the walk advances; after
    // the second commit it is 2 and the loop ends.
    for (uint64_t shown = 0;;) {
        // The parent is fetched before printing because the delta needs its counts. If that fails,
        // the current commit is not printed either.
        QV_TRY(parent, walk.parent());
        print_commit(io, walk, counts_delta(walk.commit().counts, parent), a.oneline);
        ++shown;
        // A null parent marks the oldest commit. This test must stay ahead of advance(), which
        // would have no commit to move to.
        if ((a.limit && shown >= *a.limit) || parent == nullptr) return Status::Ok();
        walk.advance();
    }
}

}  // namespace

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
