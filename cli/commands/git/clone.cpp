#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "cli/commands/db_path.h"
#include "cli/commands/git/commands.h"
#include "cli/commands/git/db_files.h"
#include "cli/commands/git/pull.h"
#include "cli/commands/git/repo_config.h"
#include "cli/commands/git/state_dir.h"
#include "cli/commands/git/transport.h"
#include "cli/commands/git/words.h"
#include "corelib/store/edges.h"
#include "corelib/store/sole_access.h"

namespace qv::cli::commands::git {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kRecentLessons = 3;

// The remote a clone reads and the token its origin entry keeps: only a
// token that came from the configuration is saved, never the environment's.
struct Source {
    Remote remote;
    std::optional<std::string> saved_token;
};

Result<Source> clone_source(const RepoConfig& config, const std::string& source) {
    if (source.starts_with("http://") || source.starts_with("https://")) {
        return Source{parse_remote_spec(source, env_auth_token()), std::nullopt};
    }
    if (auto entry = lookup_remote(config, source)) {
        std::optional<std::string> token;
        if (entry->token && !entry->token->empty()) token = entry->token;
        Remote remote = parse_remote_spec(entry->url, token);
        return Source{std::move(remote), remote.is_url() ? token : std::nullopt};
    }
    if (looks_like_path(source)) return Source{parse_remote_spec(source, std::nullopt), std::nullopt};
    return Error(fmt::format(
        "'{0}' is neither a path/URL nor a registered agent \u2014 run `cloud register {0} <server-url>` first",
        source));
}

json::Json origin_entry(const Source& source) {
    const Remote& r = source.remote;
    json::Json token = source.saved_token ? json::Json(*source.saved_token) : json::Json(nullptr);
    return json::Json{{"url", r.is_url() ? r.url : "file://" + r.path.string()}, {"token", std::move(token)}};
}

struct Built {
    io::ImportReport report;
    Counts counts;
    std::vector<store::LessonTexts> lessons;
};

// Imports the chain into a new database at `temp`, closed with its log
// folded in.
Result<Built> build_database(const fs::path& temp, const Remote& remote, const std::vector<std::string>& chain) {
    remove_with_companions(temp);
    Built b;
    {
        QV_TRY(store, open_store(temp));
        QV_TRY(report, apply_commit(store, remote, chain));
        QV_TRY(counts, snapshot_counts(store));
        QV_TRY(lessons, recent_lessons(store));
        QV_CHECK(store::fold_wal(store));
        b = Built{report, counts, std::move(lessons)};
    }
    QV_CHECK(drop_companions(temp));
    return b;
}

// Moves the built database to `db` unless something appeared there
// meanwhile (link refuses an existing name; rename would replace it).
Status install(const fs::path& temp, const fs::path& db) {
    if (::link(temp.c_str(), db.c_str()) != 0) {
        const int err = errno;
        if (err == EEXIST) return Error(fmt::format("refusing to clone over existing DB {}", db.string()));
        return Error(std::generic_category().message(err)).context(fmt::format("install {}", db.string()));
    }
    std::error_code ec;
    fs::remove(temp, ec);
    return Status::Ok();
}

Status run_clone(const DbAndArgument& args, const Io& io) {
    if (!args.argument) return Error("clone requires a <path|remote> argument");
    const fs::path db = db_path_or_default(args.db);
    if (entry_exists(db)) return Error(fmt::format("refusing to clone over existing DB {}", db.string()));
    if (db.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(db.parent_path(), ec);
        if (ec) return Error(ec.message());
    }
    const fs::path state = state_dir(db);
    QV_CHECK(ensure_repo_dirs(state));
    // Read as a writer: a file the origin entry could not be added to stops
    // the clone before any database exists.
    QV_TRY(config, load_repo_config_for_update(state));
    QV_TRY(source, clone_source(config, *args.argument));
    const Remote& remote = source.remote;
    QV_TRY(head, remote_head(remote));
    if (!head) return Error(fmt::format("nothing to clone (remote is empty): {}", remote.label()));
    QV_TRY(chain, walk_remote_chain(remote, *head, std::nullopt));
    QV_CHECK(ensure_local_object(remote, state, chain.oldest_first));

    const fs::path temp = temp_db_path(db, "clone");
    auto built = build_database(temp, remote, chain.oldest_first);
    Status installed = built.ok() ? install(temp, db) : Status(built.error());
    if (!installed.ok()) {
        remove_with_companions(temp);
        return installed;
    }
    QV_CHECK(set_head(state, *head));
    QV_CHECK(set_remote_entry(state, "origin", origin_entry(source)));

    const Counts& c = built->counts;
    io.out << fmt::format("Cloned agent {} \u00b7 edges {} \u00b7 meta_edges {} \u00b7 chunks {}\n",
                          chain.head.agent_id, c.edges, c.meta_edges, c.chunks)
           << fmt::format("  imported {} \u00b7 HEAD {}\n", built->report.imported, short_hash(*head))
           << fmt::format("  origin \u2192 {}\n", remote.label());
    if (built->lessons.empty()) {
        io.out << "  (no lessons yet)\n";
    } else {
        io.out << "  recent lessons:\n";
        for (const auto& l : built->lessons) io.out << fmt::format("    \u00b7 {} \u2192 {}\n", l.decision, l.outcome);
    }
    return Status::Ok();
}

}  // namespace

Result<std::vector<store::LessonTexts>> recent_lessons(const store::CausalStore& store) {
    return store::newest_live_lessons(store, kRecentLessons);
}

CommandResult cmd_clone(const Words& words, const Io& io) {
    QV_TRY(args, read_db_and_argument(words));
    return run_clone(args, io);
}

}  // namespace qv::cli::commands::git
