/*
 * Adds, lists and removes the named remotes in the repository configuration. The words are parsed
 * and those to be stored are tested first; then the state directory is prepared and the
 * configuration loaded, and only then does the first positional choose the action. Adding and
 * removing work on the state directory, while listing reads the configuration already loaded.
 */
#include <fmt/format.h>

#include "cli/commands/db_path.h"
#include "cli/commands/shared.h"
#include "cli/commands/snapshot/commands.h"
#include "cli/commands/snapshot/words.h"
#include "corelib/snapshot_repo/repo_config.h"
#include "corelib/snapshot_repo/state_dir.h"

namespace qv::cli::commands::git {

namespace {

constexpr std::string_view kUsage = "Usage: quorvel remote add <name> <path|url> | list | remove <name>";

struct RemoteArgs {
    std::optional<std::string> db;
    std::vector<std::string> positionals;
};

// Words other than --db are kept as they are, dashes included, so a mistaken flag in first place
// is reported later as an unknown subcommand.
Result<RemoteArgs> parse_remote_args(const Words& words) {
    RemoteArgs a;
    for (size_t i = 0; i < words.size(); ++i) {
        QV_TRY(is_db, read_db_option(words, i, a.db, {}));
        if (!is_db) a.positionals.push_back(words[i]);
    }
    return a;
}

// The words `remote add` stores, checked before the state directory is made.
Status check_added_words(const std::vector<std::string>& p) {
    // Too few words pass here with Ok, because add_remote reports them with its own usage line.
    // The other subcommands store no new words.
    if (p.size() < 3 || p[0] != "add") return Status::Ok();
    QV_CHECK(require_utf8_word("remote name", p[1]));
    return require_utf8_word(kRemoteWord, p[2]);
}

// p[0] is the subcommand, so p[1] is the name and p[2] the path or URL. The entry is written as a
// JSON object with the single key "url".
Status add_remote(const std::filesystem::path& state, const std::vector<std::string>& p, const Io& io) {
    if (p.size() < 3) return Error("Usage: quorvel remote add <name> <path|url>");
    QV_CHECK(set_remote_entry(state, p[1], json::Json{{"url", p[2]}}));
    io.out << fmt::format("remote {} \u2192 {}\n", p[1], p[2]);
    return Status::Ok();
}

// Name and URL are separated by a tab, one remote to a line. The placeholder and the loop exclude
// each other, since an empty list gives the loop nothing to print.
void list_remotes(const RepoConfig& config, const Io& io) {
    const auto urls = remote_urls(config);
    if (urls.empty()) io.out << "(no remotes configured)\n";
    for (const auto& [name, url] : urls) io.out << fmt::format("{}\t{}\n", name, url);
}

Status remove_remote(const std::filesystem::path& state, const std::vector<std::string>& p, const Io& io) {
    // The count includes the subcommand, so `remove origin` has the two words needed and a bare
    // `remove` stops here.
    if (p.size() < 2) return Error("Usage: quorvel remote remove <name>");
    QV_CHECK(remove_remote_entry(state, p[1]));
    io.out << fmt::format("remote {} removed\n", p[1]);
    return Status::Ok();
}

}  // namespace

CommandResult cmd_remote(const Words& words, const Io& io) {
    QV_TRY(args, parse_remote_args(words));
    QV_CHECK(check_added_words(args.positionals));
    QV_TRY(state, usable_state_dir(db_path_or_default(args.db)));
    QV_CHECK(ensure_repo_dirs(state));
    if (args.positionals.empty()) return Error(std::string(kUsage));
    // Loaded ahead of the choice of subcommand, so a configuration that fails to load stops adding
    // and removing too, before either rewrites it.
    QV_TRY(config, load_repo_config(state));
    const std::string& sub = args.positionals[0];
    if (sub == "add") return add_remote(state, args.positionals, io);
    if (sub == "list" || sub == "ls") {
        list_remotes(config, io);
        return Status::Ok();
    }
    if (sub == "remove" || sub == "rm") return remove_remote(state, args.positionals, io);
    return Error(fmt::format("unknown remote subcommand: {} (add|list|remove)", sub));
}

}  // namespace qv::cli::commands::git
