// Remotes, push, pull and clone between stores A and B in a temp directory,
// through a path remote and through the sync stand-in on 127.0.0.1
// (tests/support/sync_standin.py), run through the command line's entry.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/commands/db_path.h"
#include "cli/dispatch.h"
#include "corelib/snapshot_repo/remote.h"
#include "corelib/snapshot_repo/repo_config.h"
#include "corelib/snapshot_repo/state_dir.h"
#include "corelib/snapshot_repo/store_snapshot.h"
#include "corelib/snapshot_repo/transport.h"
#include "corelib/util/clock.h"
#include "corelib/util/files.h"
#include "corelib/util/json.h"
#include "tests/cpp/cli_run_util.h"
#include "tests/cpp/consolidate_util.h"
#include "tests/cpp/graph_rows_util.h"
#include "tests/cpp/store_rows_util.h"
#include "tests/cpp/support/error_text.h"
#include "tests/cpp/support/fake_server.h"
#include "tests/cpp/support/scoped_env.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

using namespace qv;
using namespace qv::cli::commands::git;
using qv::testing::error_text;
using qv::testing::FakeServer;
using qv::testing::listing;
using qv::testing::ScopedEnv;
namespace fs = std::filesystem;

// Makes commits in one store, sends them to a remote and brings them into another, checking exit
// codes, exact output and the files left behind. The fixture supplies the paths, a fixed clock and
// helpers that go around the commands: they write objects and refs by hand, so a remote can hold
// what push would refuse to send. Failing cases take a listing or count first and compare it after
// the command, since a refusal must leave heads, objects and rows alone. The URL tests repeat the
// main paths over HTTP and also look at the requests the server received.
constexpr int64_t kNow = 1'700'000'000;

using Outcome = qv::testing_cli::CliRun;

// Runs the tests inside a directory, so relative remotes like "./r" resolve there.
class InDir {
public:
    // The old directory is saved by the initializer, before the body changes it. Relative names
    // also keep the temp directory's path out of the messages, so they can be compared word for
    // word.
    explicit InDir(const fs::path& dir) : before_(fs::current_path()) { fs::current_path(dir); }
    // Runs at the end of the test body, while the fixture's temp directory still exists.
    ~InDir() { fs::current_path(before_); }

private:
    fs::path before_;
};

// The paths are only names at first: nothing exists at them until a command or a helper creates
// it. They are absolute, so they meet the commands' relative "a.db" only while an InDir is in
// force.
class Remotes : public ::testing::Test {
protected:
    // The fixed time appears in the name of the backup that pull makes, so that name can be
    // written into the expected output.
    void SetUp() override { clock::set_now_for_tests(kNow); }
    void TearDown() override { clock::reset_now(); }

    static Outcome run(const std::vector<std::string>& args) { return qv::testing_cli::run_cli(args); }
    fs::path a() const { return dir_.path / "a.db"; }
    fs::path b() const { return dir_.path / "b.db"; }
    fs::path r() const { return dir_.path / "r"; }

    // Leaves the records uncommitted and creates the database if there is none. A key "2" is
    // stored as "chose 2" and "got 2", words that other tests search for in objects and output. It
    // counts as one edge and two chunks.
    static void add(const fs::path& db, std::initializer_list<const char*> keys) {
        auto store = cli::open_store(db);
        ASSERT_TRUE(store.ok()) << error_text(store);
        for (const char* k : keys)
            testing_rows::add_decision(*store, k, std::string("chose ") + k, std::string("got ") + k);
    }
    // Gives -1 when the store cannot be opened, which no expected row count equals.
    static int64_t count(const fs::path& db, const char* table) {
        auto store = cli::open_store(db);
        EXPECT_TRUE(store.ok()) << error_text(store);
        return store.ok() ? testing_rows::rows(*store, table) : -1;
    }
    // Adds decisions to `db` and commits them; returns the new head.
    static std::string commit(const fs::path& db, std::initializer_list<const char*> keys) {
        add(db, keys);
        Outcome o = run({"commit", "-m", "step", "--db", db.string()});
        // A failed commit is reported here but does not stop the caller, which gets the head as it
        // stands, or an empty string.
        EXPECT_EQ(o.code, 0) << o.err;
        return head(db).value_or("");
    }
    // Reads the ref file directly, so the check does not depend on any command's output.
    static std::optional<std::string> head(const fs::path& db) { return read_ref(head_ref_path(state_dir(db))); }
    // A commit object on top of `parent` whose records are `records`.
    static std::pair<std::string, std::string> object(const std::vector<std::string>& records,
                                                      std::optional<std::string> parent, int64_t version = 1) {
        // The hash is taken from the records alone. Two objects with the same records and
        // different parents thus share one name, which the parent cycle below relies on. The
        // counts are left at their defaults.
        CommitMeta meta;
        meta.format_version = version;
        meta.hash = snapshot_hash(records);
        meta.parent = std::move(parent);
        meta.message = "hand made";
        meta.agent_id = "peer";
        return {meta.hash, build_commit_object(meta, join_records(records))};
    }
    // A hand-made commit on `parent` whose object is `bytes` long, made A's head.
    std::string local_commit(size_t bytes, const std::string& parent) const {
        // Measures the object around an empty record; a record of n ASCII bytes then adds exactly
        // n. `bytes` must not be below this overhead, or the unsigned subtraction in the next line
        // wraps.
        const size_t overhead = object({""}, parent).second.size();  // the meta line is as long for any body
        auto [hash, text] = object({std::string(bytes - overhead, 'x')}, parent);
        EXPECT_EQ(text.size(), bytes);
        // Writes the object before the ref that names it. No row is added to the database, so the
        // commit exists only in A's history.
        EXPECT_TRUE(files::replace_file(state_dir(a()) / "objects" / hash, text).ok());
        EXPECT_TRUE(files::replace_file(head_ref_path(state_dir(a())), hash).ok());
        return hash;
    }
    // The record lines of A's head.
    std::vector<std::string> a_records() const {
        // An unreadable head is reported as a failure and gives an empty list.
        auto c = read_commit(state_dir(a()), head(a()).value_or(""));
        EXPECT_TRUE(c.ok()) << error_text(c);
        return c.ok() ? c->records : std::vector<std::string>{};
    }
    // Stores the text under the name given without comparing the two, which lets a test plant a
    // damaged object.
    void put_remote(const std::string& hash, const std::string& text) const {
        ASSERT_TRUE(files::replace_file(r() / "objects" / hash, text).ok());
    }
    // The text is written unchecked, so it may be a path or name an object the remote lacks.
    void set_remote_ref(const std::string& text) const {
        ASSERT_TRUE(files::replace_file(r() / "refs" / "heads" / "main", text).ok());
    }

    qv::testing_graph::TempDir dir_;
};

// Messages name a commit by its first eight digits.
std::string short8(const std::string& h) { return h.substr(0, 8); }

TEST_F(Remotes, RemoteCommandAddsListsAndRemovesNamedRemotes) {
    InDir in(dir_.path);
    Outcome empty = run({"remote", "list", "--db", "a.db"});
    EXPECT_EQ(empty.code, 0) << empty.err;
    EXPECT_EQ(empty.out, "(no remotes configured)\n");
    // Even a listing sets up the state directory of a memory that had none.
    EXPECT_TRUE(fs::is_directory(dir_.path / "a.db.qv" / "objects"));

    EXPECT_EQ(run({"remote", "add", "origin", "./r", "--db", "a.db"}).out, "remote origin \u2192 ./r\n");
    // The URL is stored and listed with the slash as typed; it is trimmed later, when the remote
    // is resolved.
    EXPECT_EQ(run({"remote", "add", "up", "https://h/agents/x/", "--db", "a.db"}).code, 0);
    EXPECT_EQ(run({"remote", "ls", "--db", "a.db"}).out, "origin\t./r\nup\thttps://h/agents/x/\n");
    const fs::path config = dir_.path / "a.db.qv" / "config.json";
    // The file may hold tokens, so it is open to its owner alone.
    EXPECT_EQ(fs::status(config).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    EXPECT_EQ(run({"remote", "rm", "up", "--db", "a.db"}).out, "remote up removed\n");
    EXPECT_EQ(run({"remote", "remove", "origin", "--db", "a.db"}).code, 0);
    // Removing the last remote leaves an empty object behind, not a missing member or file.
    EXPECT_EQ(*files::read_file(config), "{\n  \"remotes\": {}\n}");

    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"remote"}, "Usage: quorvel remote add <name> <path|url> | list | remove <name>"},
        {{"remote", "add", "x"}, "Usage: quorvel remote add <name> <path|url>"},
        {{"remote", "rm"}, "Usage: quorvel remote remove <name>"},
        {{"remote", "rm", "gone"}, "no remote named 'gone'"},
        {{"remote", "rename", "x"}, "unknown remote subcommand: rename (add|list|remove)"},
        {{"remote", "list", "--db"}, "--db requires a path"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        // The case that ends in a bare --db must stay as it is, since adding a path would turn it
        // into a valid command.
        if (args.back() != "--db") args.insert(args.end(), {"--db", "a.db"});
        Outcome o = run(args);
        EXPECT_EQ(o.code, 1) << c.err;
        EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    }
}

TEST_F(Remotes, WritersRefuseAConfigurationTheyCannotRead) {
    InDir in(dir_.path);
    // Relative, because the error names the file the way --db led to it.
    const fs::path config = fs::path("a.db.qv") / "config.json";
    // Broken JSON, JSON that is not an object, and an object whose remotes are not one. A writer
    // that started afresh from any of these would lose what the user had there.
    for (const std::string text : {"{not json", "[1]", "{\"remotes\": \"x\"}"}) {
        ASSERT_TRUE(ensure_repo_dirs(state_dir(a())).ok());
        ASSERT_TRUE(files::replace_file(config, text).ok());
        Outcome o = run({"remote", "add", "origin", "./r", "--db", "a.db"});
        EXPECT_EQ(o.code, 1) << text;
        EXPECT_NE(o.err.find(config.string()), std::string::npos) << o.err;
        // The bytes must be the same as before, so the refusal comes ahead of any write.
        EXPECT_EQ(*files::read_file(config), text);
        // clone would add its origin entry to such a file: it stops before any database.
        const fs::path b_config = fs::path("b.db.qv") / "config.json";
        ASSERT_TRUE(ensure_repo_dirs(state_dir(b())).ok());
        ASSERT_TRUE(files::replace_file(b_config, text).ok());
        Outcome cl = run({"clone", "./r", "--db", "b.db"});
        EXPECT_NE(cl.err.find(b_config.string()), std::string::npos) << cl.err;
        // The state directory exists by now, but the refused clone must not have created the
        // database.
        EXPECT_FALSE(fs::exists(b()));
    }
    // Readers see no remotes in it, and removing writes nothing.
    ASSERT_TRUE(files::replace_file(config, "{not json").ok());
    EXPECT_EQ(run({"remote", "list", "--db", "a.db"}).out, "(no remotes configured)\n");
    EXPECT_NE(run({"remote", "rm", "origin", "--db", "a.db"}).err.find("no remote named 'origin'"), std::string::npos);
    EXPECT_EQ(*files::read_file(config), "{not json");
}

// Every regular file below `root` (links not followed) with its bytes, and
// every other entry with its kind.
std::map<std::string, std::string> contents(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // Stops at the first error, so a root that does not exist, or a dangling link, gives an empty
    // map. A root that is itself a link is entered.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path rel = fs::relative(it->path(), root);
        // symlink_status describes the link itself, so a link below the root is recorded as one
        // and its target is not read.
        const auto kind = it->symlink_status().type();
        out[rel.string()] = kind == fs::file_type::regular ? files::read_file(it->path()).value_or("?")
                                                           : std::to_string(static_cast<int>(kind));
    }
    return out;
}

// A's state directory is a link to B's, a directory another user made, or
// one others may write: every snapshot command on A refuses it by name, and
// nothing of B's history or content moves (the link once let A's commits
// move B's head, and a checkout of B then bring A's rows into B).
TEST_F(Remotes, AStateDirectoryThatIsNoneOfTheMemorysOwnIsNeverUsed) {
    InDir in(dir_.path);
    ASSERT_EQ(run({"remote", "add", "origin", "./r", "--db", "a.db"}).code, 0);
    commit(a(), {"a1"});
    ASSERT_EQ(run({"push", "--db", "a.db"}).code, 0);
    // Left unpushed on purpose: were the state directory accepted, push would have a commit to
    // send.
    commit(a(), {"a2"});
    commit(b(), {"b1", "b2", "b3"});
    // B gets a remote as well, so push and pull through the link would find an origin in B's
    // configuration and could go on.
    ASSERT_EQ(run({"remote", "add", "origin", "./r", "--db", "b.db"}).code, 0);
    const fs::path own = dir_.path / "a.db.qv.own";
    // A's real state is set aside and serves as the source for the copies, which frees its name
    // for what each case plants.
    fs::rename(state_dir(a()), own);
    const std::string a_link =
        "a.db.qv is a symbolic link: a memory's snapshots are kept only in a directory of its "
        "own; remove the link";
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string refusal;
        // Giving a directory to another user takes root, so that case is skipped for anyone else.
        bool needs_root;
    };
    // Just after the table a.db is set to 0644, which gives its directories 0755; that is the
    // figure 0777 is measured against. The copy given to another user keeps 0755, so the owner is
    // the one thing wrong with it.
    const std::vector<Case> cases = {
        {"a link to another memory's", [&] { fs::create_directory_symlink("b.db.qv", "a.db.qv"); }, a_link, false},
        {"a dangling link", [&] { fs::create_directory_symlink("nowhere.qv", "a.db.qv"); }, a_link, false},
        {"a directory others may write",
         [&] {
             fs::copy(own, "a.db.qv", fs::copy_options::recursive);
             ::chmod("a.db.qv", 0777);
         },
         "a.db.qv has mode 0777, wider than the 0755 that a.db gives its directories; narrow it (chmod 755)", false},
        {"a directory another user made",
         [&] {
             fs::copy(own, "a.db.qv", fs::copy_options::recursive);
             ::chmod("a.db.qv", 0755);
             ASSERT_EQ(::chown("a.db.qv", 65534, 65534), 0);
         },
         "a.db.qv belongs to nobody (uid 65534), who may not write a.db; move it away", true},
    };
    ::chmod(a().c_str(), 0644);
    add(a(), {"uncommitted"});  // what a commit would take, a checkout replace
    for (const Case& c : cases) {
        if (c.needs_root && ::geteuid() != 0) continue;
        SCOPED_TRACE(c.what);
        c.plant();
        // Taken after the planting, since the planted directory is part of what must stay the
        // same. For the link case, A's listing shows B's files.
        const auto b_history = contents(state_dir(b()));
        const auto a_state = contents("a.db.qv");
        const auto remote = contents(r());
        const std::string a_rows = qv::testing_consolidate::sqlite_dump(a());
        const std::string b_rows = qv::testing_consolidate::sqlite_dump(b());
        // Commands that only read, such as log and remote list, are refused as well as those that
        // write.
        const std::vector<std::vector<std::string>> commands = {
            {"commit", "-m", "into a link"},
            {"log"},
            {"checkout", "HEAD"},
            {"push"},
            {"pull"},
            {"remote", "add", "x", "./x"},
            {"remote", "list"},
            {"session-commit", "-m", "end"},
        };
        // Copied, not referenced, because the --db words are added to it.
        for (std::vector<std::string> words : commands) {
            words.insert(words.end(), {"--db", "a.db"});
            const Outcome o = run(words);
            EXPECT_EQ(o.code, 1) << words[0];
            // The whole of stderr is compared, so each command gives the same sentence and nothing
            // after it.
            EXPECT_EQ(o.err, c.refusal + "\n") << words[0];
            EXPECT_EQ(o.out, "") << words[0];
        }
        EXPECT_EQ(contents(state_dir(b())), b_history);
        EXPECT_EQ(contents("a.db.qv"), a_state);
        EXPECT_EQ(contents(r()), remote);
        EXPECT_EQ(qv::testing_consolidate::sqlite_dump(a()), a_rows);
        EXPECT_EQ(qv::testing_consolidate::sqlite_dump(b()), b_rows);
        // B's own commands see B's history only.
        EXPECT_EQ(run({"checkout", "HEAD", "--db", "b.db"}).code, 0);
        // B's three decisions and none of A's: checkout has restored B's own commit.
        EXPECT_EQ(count(b(), "causal_edges"), 3);
        // For a link this removes the link and leaves B's directory in place, so the next case
        // finds the name free.
        fs::remove_all("a.db.qv");
    }
    // A clone never makes its memory's history through such a link.
    fs::create_directory_symlink("b.db.qv", "c.db.qv");
    const auto b_history = contents(state_dir(b()));
    const Outcome cloned = run({"clone", "./r", "--db", "c.db"});
    EXPECT_EQ(cloned.code, 1);
    EXPECT_EQ(cloned.err,
              "c.db.qv is a symbolic link: a memory's snapshots are kept only in a directory of its own; "
              "remove the link\n");
    // The refusal comes before the clone creates its database.
    EXPECT_FALSE(fs::exists("c.db"));
    EXPECT_EQ(contents(state_dir(b())), b_history);
}

TEST_F(Remotes, RemoteArgumentsResolveByNameUrlOrPath) {
    InDir in(dir_.path);
    const fs::path state = state_dir(a());
    ASSERT_TRUE(ensure_repo_dirs(state).ok());
    // One entry for each way a token or URL can be given: a token, an empty one, null, bare text
    // in place of an object, and a file URL. "other" checks that unknown members survive a save.
    RepoConfig config = json::Json::parse(R"({"remotes": {
        "origin": {"url": "https://h.example/agents/a1//", "token": "t1"},
        "blank": {"url": "http://h/agents/b", "token": ""},
        "notok": {"url": "http://h/agents/c", "token": null},
        "bare": "./x",
        "near": {"url": "file://./near"}}, "other": [1]})");
    ASSERT_TRUE(save_repo_config(state, config).ok());
    // The token is padded to show that it is trimmed; HOME is fixed so that "~/mem" has a known
    // result.
    ScopedEnv env({{"QUORVEL_HTTP_AUTH_TOKEN", "  envtok \n"}, {"HOME", "/home/u"}});
    // A bare word counts as a path only if something of that name exists, so "afile" resolves and
    // "word" does not.
    ASSERT_TRUE(files::replace_file(dir_.path / "afile", "x").ok());
    struct Case {
        std::optional<std::string> arg;
        bool url;
        std::string label;
        std::optional<std::string> token;
    };
    const std::vector<Case> cases = {
        {std::nullopt, true, "https://h.example/agents/a1", "t1"},
        {"blank", true, "http://h/agents/b", ""},
        {"notok", true, "http://h/agents/c", "envtok"},
        {"near", false, "./near", std::nullopt},
        {"http://s/agents/z/", true, "http://s/agents/z", "envtok"},
        {"HTTP://s/x", false, "HTTP://s/x", std::nullopt},
        {"file:///abs/r", false, "/abs/r", std::nullopt},
        {"~/mem", false, "/home/u/mem", std::nullopt},
        {"./word", false, "./word", std::nullopt},
        {"..", false, "..", std::nullopt},
        {"afile", false, "afile", std::nullopt},
    };
    for (const auto& c : cases) {
        auto remote = resolve_remote(state, c.arg);
        ASSERT_TRUE(remote.ok()) << error_text(remote);
        EXPECT_EQ(remote->is_url(), c.url) << c.arg.value_or("(none)");
        EXPECT_EQ(remote->label(), c.label);
        EXPECT_EQ(remote->token, c.token) << c.label;
    }
    auto neither = resolve_remote(state, std::string("word"));
    // The list leaves out "bare", since a text entry is not a remote.
    EXPECT_EQ(error_text(neither),
              "'word' is neither a configured remote (blank, near, notok, origin) nor a path/URL \u2014 run `cloud "
              "register word <server-url>` first");
    // A bare-text entry is no remote, and the unread members survive a save.
    ASSERT_TRUE(set_remote_entry(state, "origin", json::Json{{"url", "./r"}}).ok());
    auto saved = load_repo_config(state);
    EXPECT_EQ((*saved)["other"], json::Json::parse("[1]"));
    // Still there after the save, although lookup_remote does not accept it.
    EXPECT_EQ((*saved)["remotes"]["bare"], "./x");
    EXPECT_FALSE(lookup_remote(*saved, "bare"));
    {
        // A variable of spaces is empty once trimmed and counts as no token.
        ScopedEnv unset({{"QUORVEL_HTTP_AUTH_TOKEN", "   "}});
        EXPECT_FALSE(env_auth_token());
    }
    // B has no state directory at all, and this ends in the same message as a configuration
    // without an origin.
    auto none = resolve_remote(state_dir(b()), std::nullopt);
    EXPECT_EQ(error_text(none), "no remote named 'origin' configured (remote add origin <path|url> or pass one)");
}

TEST_F(Remotes, PushCloneAndPullThroughAPathRemote) {
    InDir in(dir_.path);
    ASSERT_EQ(run({"remote", "add", "origin", "./r", "--db", "a.db"}).code, 0);
    commit(a(), {"1"});
    const std::string h2 = commit(a(), {"2"});
    Outcome pushed = run({"push", "--db", "a.db"});
    ASSERT_EQ(pushed.code, 0) << pushed.err;
    // The remote directory did not exist, so both commits are new to it and push creates it.
    EXPECT_EQ(pushed.out, "pushed 2 commit(s) \u2192 ./r\n");
    EXPECT_EQ(*files::read_file(r() / "refs" / "heads" / "main"), h2);
    EXPECT_EQ(run({"push", "--db", "a.db"}).out, "everything up-to-date\n");

    Outcome cloned = run({"clone", "./r", "--db", "b.db"});
    ASSERT_EQ(cloned.code, 0) << cloned.err;
    // Two decisions make two edges and four chunks. The lessons are listed newest first.
    EXPECT_EQ(cloned.out,
              "Cloned agent local \u00b7 edges 2 \u00b7 meta_edges 0 \u00b7 chunks 4\n"
              "  imported 2 \u00b7 HEAD " +
                  short8(h2) +
                  "\n"
                  "  origin \u2192 ./r\n"
                  "  recent lessons:\n"
                  "    \u00b7 chose 2 \u2192 got 2\n"
                  "    \u00b7 chose 1 \u2192 got 1\n");
    EXPECT_EQ(head(b()), h2);
    auto origin = lookup_remote(*load_repo_config(state_dir(b())), "origin");
    ASSERT_TRUE(origin);
    // Stored with a file scheme but shown without it. The path stays relative, so it depends on
    // the directory the next command runs in.
    EXPECT_EQ(origin->url, "file://./r");
    EXPECT_EQ((*load_repo_config(state_dir(b())))["remotes"]["origin"]["token"], nullptr);
    // Nothing else may be left in the directory, such as a temporary file or a half-made clone.
    EXPECT_EQ(listing(dir_.path), (std::vector<std::string>{"a.db", "a.db.qv", "b.db", "b.db.qv", "r"}));

    add(b(), {"local"});  // B's own uncommitted record
    const std::string h3 = commit(a(), {"3"});
    ASSERT_EQ(run({"push", "--db", "a.db"}).code, 0);
    Outcome pulled = run({"pull", "--db", "b.db"});
    ASSERT_EQ(pulled.code, 0) << pulled.err;
    // The four edges are decisions 1, 2 and 3 and B's own "local". One was new and two were
    // already there, and each edge brings two chunks, hence eight.
    EXPECT_EQ(pulled.out,
              "pulled 1 commit(s) \u2192 working tree updated (edges 4, meta_edges 0, chunks 8)\n"
              "  imported 1 \u00b7 aligned 2 \u00b7 skipped_duplicate 0 \u00b7 skipped_invalid 0\n"
              "  pre-pull backup: b.db.qv/backups/pre-pull-" +
                  std::to_string(kNow) +
                  ".db\n"
                  "  local-only uncommitted records (if any) are preserved; commit to snapshot them\n");
    EXPECT_EQ(head(b()), h3);
    EXPECT_EQ(count(b(), "causal_edges"), 4);
    // Three edges: 1, 2 and "local". Decision 3 is absent, so the backup was made before the
    // import.
    EXPECT_EQ(count(state_dir(b()) / "backups" / fmt::format("pre-pull-{}.db", kNow), "causal_edges"), 3);

    EXPECT_EQ(run({"pull", "--db", "b.db"}).out, "already up to date\n");
    commit(b(), {"ahead"});  // B ahead of the remote: still nothing to pull
    Outcome ahead = run({"pull", "--db", "b.db"});
    EXPECT_EQ(ahead.code, 0) << ahead.err;
    EXPECT_EQ(ahead.out, "already up to date\n");
}

TEST_F(Remotes, DivergedHistoriesAreRefusedWithNothingWritten) {
    InDir in(dir_.path);
    commit(a(), {"1"});
    // Both stores share this first commit; each then adds one of its own, so neither head is an
    // ancestor of the other.
    ASSERT_EQ(run({"push", "./r", "--db", "a.db"}).code, 0);
    ASSERT_EQ(run({"clone", "./r", "--db", "b.db"}).code, 0);
    const std::string b_head = commit(b(), {"b-side"});
    commit(a(), {"a-side"});
    ASSERT_EQ(run({"push", "./r", "--db", "a.db"}).code, 0);

    // Listed before the pull, to show that the remote's objects are not kept when the histories
    // turn out to differ.
    const auto objects = listing(state_dir(b()) / "objects");
    Outcome pulled = run({"pull", "--db", "b.db"});
    EXPECT_EQ(pulled.code, 1);
    EXPECT_EQ(pulled.err, "histories diverged: local HEAD " + short8(b_head) +
                              " is not on the remote's chain (remote has 2 commit(s) you lack). No merge in MVP \u2014 "
                              "pull is fast-forward only. Clone the remote into a fresh --db if you want its state "
                              "(your uncommitted records can be re-imported from a backup or export).\n");
    EXPECT_EQ(head(b()), b_head);
    EXPECT_EQ(listing(state_dir(b()) / "objects"), objects);
    // No backup either: the refusal comes before pull touches the database.
    EXPECT_TRUE(listing(state_dir(b()) / "backups").empty());

    // B pushing its side is the fast-forward error; the remote keeps A's head.
    const auto remote_head_before = *files::read_file(r() / "refs" / "heads" / "main");
    // B has no explicit remote here; it uses the origin that its clone recorded.
    Outcome push = run({"push", "--db", "b.db"});
    EXPECT_EQ(push.code, 1);
    EXPECT_EQ(push.err, "remote has commit(s) you don't (remote HEAD " + short8(remote_head_before) +
                            ") \u2014 pull first (fast-forward check)\n");
    EXPECT_EQ(*files::read_file(r() / "refs" / "heads" / "main"), remote_head_before);
}

TEST_F(Remotes, NewerFormatStopsPullAfterTheOlderCommits) {
    InDir in(dir_.path);
    commit(a(), {"1"});
    ASSERT_EQ(run({"push", "./r", "--db", "a.db"}).code, 0);
    ASSERT_EQ(run({"clone", "./r", "--db", "b.db"}).code, 0);
    const std::string b_head = *head(b());
    const std::string h2 = commit(a(), {"2"});
    ASSERT_EQ(run({"push", "./r", "--db", "a.db"}).code, 0);
    // Starts from A's real records, so the new object differs from a normal one by an unknown
    // record type and by its format version.
    std::vector<std::string> records = a_records();
    records.push_back(R"({"type":"unknown"})");
    auto [h3, text] = object(records, h2, 2);
    // The object goes in before the ref, so the remote's head names something that exists.
    put_remote(h3, text);
    set_remote_ref(h3);

    Outcome pulled = run({"pull", "--db", "b.db"});
    EXPECT_EQ(pulled.code, 1);
    EXPECT_EQ(pulled.err, "unsupported commit format_version 2\n");
    // The head stays at the first commit although the second one's record is now in the database:
    // the head does not follow a pull that stopped halfway.
    EXPECT_EQ(head(b()), b_head);
    EXPECT_EQ(count(b(), "causal_edges"), 2);  // the older commit was imported

    // A clone of that history fails the same way and leaves nothing it made.
    Outcome cloned = run({"clone", "./r", "--db", "c.db"});
    EXPECT_EQ(cloned.err, "unsupported commit format_version 2\n");
    EXPECT_FALSE(fs::exists(dir_.path / "c.db"));
    EXPECT_EQ(listing(dir_.path), (std::vector<std::string>{"a.db", "a.db.qv", "b.db", "b.db.qv", "r"}));
}

TEST_F(Remotes, BadRemotesLeaveTheLocalStoreUntouched) {
    InDir in(dir_.path);
    const std::string h1 = commit(a(), {"1"});
    ASSERT_EQ(run({"push", "./r", "--db", "a.db"}).code, 0);
    ASSERT_EQ(run({"clone", "./r", "--db", "b.db"}).code, 0);
    const std::string h2 = commit(a(), {"2"});
    const std::string good = *files::read_file(state_dir(a()) / "objects" / h2);

    std::string changed = good;
    // The text stays valid JSON of the same length, so the hash alone can reveal the change.
    changed[changed.rfind("got 2")] = 'G';
    const std::string h63(63, 'a');
    auto [cyc_x, x_text] = object({"x"}, std::nullopt);
    auto [cyc_y, y_text] = object({"y"}, cyc_x);
    // Closes the loop. The records are still {"x"}, so the rebuilt object keeps the name cyc_x
    // while its parent is now y: y leads to x and x back to y.
    x_text = object({"x"}, cyc_y).second;
    struct Case {
        const char* name;
        // What is put on the remote, by name, before the ref is set; empty when the ref alone is
        // at fault.
        std::vector<std::pair<std::string, std::string>> objects;
        std::string ref;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"changed byte",
         {{h2, changed}},
         h2,
         "commit " + short8(h2) + " failed integrity check (hash mismatch: object corrupted)"},
        {"ref outside", {}, "../../x", "invalid commit hash from remote: ../../x"},
        {"short parent",
         {{object({"z"}, h63).first, object({"z"}, h63).second}},
         object({"z"}, h63).first,
         "invalid commit hash from remote: " + h63},
        {"parent cycle",
         {{cyc_x, x_text}, {cyc_y, y_text}},
         cyc_y,
         "commit history loops back to commit " + short8(cyc_y)},
        {"missing object", {}, h2, "commit " + short8(h2) + " not found on remote (pull first?)"},
    };
    // Pull has to read and check the whole chain before it stores any of it, so this listing must
    // come out the same in every case.
    const auto objects_before = listing(state_dir(b()) / "objects");
    for (const auto& c : cases) {
        // Clears what the "changed byte" case wrote, so that "missing object" finds nothing there.
        // Objects of other cases may stay, as no later ref leads to them.
        fs::remove_all(r() / "objects" / h2);
        for (const auto& [hash, text] : c.objects) put_remote(hash, text);
        set_remote_ref(c.ref);
        Outcome o = run({"pull", "--db", "b.db"});
        EXPECT_EQ(o.code, 1) << c.name;
        EXPECT_TRUE(o.err.starts_with(c.err)) << c.name << ": " << o.err;
        EXPECT_EQ(head(b()), h1) << c.name;
        EXPECT_EQ(listing(state_dir(b()) / "objects"), objects_before) << c.name;
        EXPECT_EQ(count(b(), "causal_edges"), 1) << c.name;
        // The same faults through clone, which must also leave no database behind.
        Outcome cl = run({"clone", "./r", "--db", "c.db"});
        EXPECT_EQ(cl.code, 1) << c.name;
        EXPECT_FALSE(fs::exists(dir_.path / "c.db")) << c.name;
    }
    // For a directory that is not there pull says so, while clone reports it as an empty remote.
    Outcome missing = run({"pull", "./missing", "--db", "b.db"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err, "remote directory ./missing does not exist\n");
    EXPECT_EQ(run({"clone", "./missing", "--db", "c.db"}).err, "nothing to clone (remote is empty): ./missing\n");
    // Neither c.db nor its state directory remains, and "missing" was not created by asking for
    // it.
    EXPECT_EQ(listing(dir_.path), (std::vector<std::string>{"a.db", "a.db.qv", "b.db", "b.db.qv", "r"}));
}

// A remote takes commits of at most kMaxObjectBytes. A larger one is refused
// before anything is sent, so the remote's head stays one clone can read.
TEST_F(Remotes, PushRefusesACommitLargerThanARemoteTakes) {
    InDir in(dir_.path);
    const std::string h1 = commit(a(), {"1"});
    ASSERT_EQ(run({"push", "./r", "--db", "a.db"}).code, 0);
    // Exactly the limit is still accepted; one byte more, further down, is not.
    const std::string at_cap = local_commit(kMaxObjectBytes, h1);
    Outcome pushed = run({"push", "./r", "--db", "a.db"});
    ASSERT_EQ(pushed.code, 0) << pushed.err;
    EXPECT_EQ(read_ref(r() / "refs" / "heads" / "main"), at_cap);

    const std::string over = local_commit(kMaxObjectBytes + 1, at_cap);
    // The head is now a small commit on top of the oversized one, so checking the head alone would
    // not be enough: push must measure every commit it is about to send.
    const std::string after = local_commit(1000, over);
    Outcome refused = run({"push", "./r", "--db", "a.db"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "commit " + short8(over) + " is too large to push: " + std::to_string(kMaxObjectBytes + 1) +
                               " bytes, over the " + std::to_string(kMaxObjectBytes) + " bytes a remote takes\n");
    // The remote's head is still the commit at the limit.
    EXPECT_EQ(read_ref(r() / "refs" / "heads" / "main"), at_cap);
    EXPECT_FALSE(fs::exists(r() / "objects" / over));
    EXPECT_FALSE(fs::exists(r() / "objects" / after));  // nothing was sent, the older commit first or not

    // An object of the full size can also be read back, and its record of x characters, which is
    // not JSON, does not make the clone fail.
    Outcome cloned = run({"clone", "./r", "--db", "b.db"});
    ASSERT_EQ(cloned.code, 0) << cloned.err;
    EXPECT_EQ(head(b()), at_cap);
}

// A word stored as text (a remote, a tag, a message, an agent id) that is
// not UTF-8 is refused before anything is written; a file path stays bytes.
TEST_F(Remotes, StoredWordsThatAreNotUtf8AreRefused) {
    InDir in(dir_.path);
    commit(a(), {"1"});
    // An uncommitted record, so a commit that did go ahead would have something to store and the
    // comparison would show it.
    add(a(), {"2"});
    ASSERT_TRUE(files::replace_file(dir_.path / "share.jsonl", "").ok());
    // Every file under the directory with a digest of its content.
    auto tree = [&] {
        std::vector<std::pair<std::string, size_t>> files;
        for (const auto& e : fs::recursive_directory_iterator(dir_.path))
            if (e.is_regular_file())
                files.emplace_back(e.path().string(),
                                   std::hash<std::string>{}(files::read_file(e.path()).value_or("")));
        // The iterator's order is unspecified, so the list is sorted before it is compared.
        std::sort(files.begin(), files.end());
        return files;
    };
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Bytes that cannot be printed appear as \x and two digits, the line feed included. Of two -m
    // parts only the bad one is quoted. The cloud cases name the bad word and no network error,
    // though a server address is given.
    const std::vector<Case> cases = {
        {{"remote", "add", "origin", "./r\xFF", "--db", "a.db"}, "remote path or URL is not valid UTF-8: ./r\\xff"},
        {{"remote", "add", "or\xC3", "./r", "--db", "a.db"}, "remote name is not valid UTF-8: or\\xc3"},
        {{"clone", "http://h/agents/\xFF", "--db", "c.db"},
         "remote path or URL is not valid UTF-8: http://h/agents/\\xff"},
        {{"cloud", "register", "ag\xFF", "http://127.0.0.1:9", "--db", "a.db"}, "agent id is not valid UTF-8: ag\\xff"},
        {{"cloud", "register", "ag", "http://127.0.0.1:9/\xFF", "--db", "a.db"},
         "server URL is not valid UTF-8: http://127.0.0.1:9/\\xff"},
        {{"commit", "-m", "fix", "-m", "caf\xE9", "--db", "a.db"}, "commit message is not valid UTF-8: caf\\xe9"},
        {{"session-commit", "-m", "s\xFF\n", "--db", "a.db"}, "commit message is not valid UTF-8: s\\xff\\x0a"},
        {{"import", "share.jsonl", "--task-tag", "t\xFF", "--db", "a.db"}, "--task-tag is not valid UTF-8: t\\xff"},
    };
    const auto before = tree();
    for (const auto& c : cases) {
        Outcome o = run(c.args);
        EXPECT_EQ(o.code, 1) << c.err;
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.err + "\n");
        EXPECT_EQ(tree(), before) << c.err;
    }
    // The clone was refused before it made even its state directory.
    EXPECT_FALSE(fs::exists(dir_.path / "c.db.qv"));

    // A path remote given as an argument is a file path: its bytes name the directory written.
    Outcome pushed = run({"push", "./r\xFF", "--db", "a.db"});
    ASSERT_EQ(pushed.code, 0) << pushed.err;
    EXPECT_EQ(read_ref(dir_.path / "r\xFF" / "refs" / "heads" / "main"), head(a()));
    // The same letter as in the refused message, now as its two UTF-8 bytes.
    EXPECT_EQ(run({"commit", "-m", "caf\xC3\xA9", "--db", "a.db"}).code, 0);
}

TEST_F(Remotes, CommandWordsAndEmptyCases) {
    InDir in(dir_.path);
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
    };
    // An existing directory with nothing in it counts as an empty remote: pull accepts that, clone
    // does not.
    fs::create_directories(dir_.path / "empty");
    // Push without a remote fails even though there is nothing to push, so the remote is resolved
    // before the commits are looked at. The flag takes its value as a separate word; --db=a.db is
    // unknown.
    const std::vector<Case> cases = {
        {{"push", "./r", "--db", "a.db"}, 0, "nothing to push (no commits)\n", ""},
        {{"push", "--db", "a.db"},
         1,
         "",
         "no remote named 'origin' configured (remote add origin <path|url> or pass one)\n"},
        {{"push", "./r", "x", "--db", "a.db"}, 1, "", "unexpected extra argument: x\n"},
        {{"pull", "--db=a.db"}, 1, "", "unknown flag: --db=a.db\n"},
        {{"pull", "./empty", "--db", "a.db"}, 0, "nothing to pull (remote is empty)\n", ""},
        {{"clone", "--db", "a.db"}, 1, "", "clone requires a <path|remote> argument\n"},
        {{"clone", "word", "--db", "c.db"},
         1,
         "",
         "'word' is neither a path/URL nor a registered agent \u2014 run `cloud register word <server-url>` first\n"},
        {{"clone", "./empty", "--db", "c.db"}, 1, "", "nothing to clone (remote is empty): ./empty\n"},
        {{"clone", "--db"}, 1, "", "--db requires a path\n"},
    };
    for (const auto& c : cases) {
        Outcome o = run(c.args);
        EXPECT_EQ(o.code, c.code) << c.args[0] << " " << o.err;
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
    }
    EXPECT_FALSE(fs::exists(r()));  // a push with nothing to send creates no remote
    EXPECT_FALSE(fs::exists(dir_.path / "c.db"));
    commit(a(), {"1"});
    // No longer a database, but the name is taken, and that is enough to refuse. The remote ./r
    // does not exist either, so the target is checked before the remote.
    ASSERT_TRUE(files::replace_file(dir_.path / "a.db", "x").ok());
    EXPECT_EQ(run({"clone", "./r", "--db", "a.db"}).err, "refusing to clone over existing DB a.db\n");
}

TEST(BodyExcerpt, ShowsTwoHundredCharactersOrEmptyBody) {
    const std::string long_text(300, 'x');
    const std::string wide = std::string(199, 'a') + "\u00e9\u00e9";
    struct Case {
        std::string body;
        bool cut;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"", false, "(empty body)"},
        {"unauthorized", false, "unauthorized"},
        {long_text, false, std::string(200, 'x')},
        {wide, false, std::string(199, 'a') + "\u00e9"},
        {"bad \xff byte", false, "(empty body)"},
        {wide.substr(0, wide.size() - 1), true, std::string(199, 'a') + "\u00e9"},
    };
    for (const auto& c : cases) EXPECT_EQ(body_excerpt(c.body, c.cut), c.want) << c.body.size();
}

// The URL remote against the stand-in.
class UrlRemotes : public Remotes {
protected:
    // Each test gets a server of its own, started before the test body runs.
    UrlRemotes() : standin_("sync_standin.py", {}) {}
    std::string agent_url(const std::string& agent = "a1") const { return standin_.base_url() + "/agents/" + agent; }
    // Covers what the server has logged since its last reset, in the order it was logged.
    std::vector<nlohmann::json> requests(const std::string& method) {
        std::vector<nlohmann::json> out;
        for (const auto& r : standin_.requests())
            if (r["method"] == method) out.push_back(r);
        return out;
    }
    FakeServer standin_;
};

TEST_F(UrlRemotes, PushSendsTheRefConditionAndTheTokenAsGiven) {
    InDir in(dir_.path);
    const std::string h1 = commit(a(), {"1"});
    {
        // Unset for this block, so that a token in the developer's environment cannot add the
        // header whose absence is checked below.
        ScopedEnv env({{"QUORVEL_HTTP_AUTH_TOKEN", std::nullopt}});
        Outcome o = run({"push", agent_url() + "/", "--db", "a.db"});
        ASSERT_EQ(o.code, 0) << o.err;
        EXPECT_EQ(o.out, "pushed 1 commit(s) \u2192 " + agent_url() + "\n");
    }
    auto puts = requests("PUT");
    // One object and then the ref. The ref must come last, so that it names a commit the server
    // already has.
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[0]["path"], "/agents/a1/objects/" + h1);
    EXPECT_EQ(puts[1]["path"], "/agents/a1/refs/heads/main");
    EXPECT_EQ(puts[1]["body"], h1);
    // If-None-Match with a star lets the write succeed only while the ref does not exist, so two
    // first pushes cannot overwrite each other.
    EXPECT_EQ(puts[1]["headers"]["if-none-match"], "*");
    for (const auto& p : standin_.requests()) {
        EXPECT_FALSE(p["headers"].contains("authorization"));
        EXPECT_FALSE(p["headers"].contains("content-type"));
    }

    // Clears the log but not the stored commits: the next push still finds the first commit's hash
    // as the ref.
    standin_.reset();
    const std::string h2 = commit(a(), {"2"});
    ASSERT_TRUE(set_remote_entry(state_dir(a()), "origin", json::Json{{"url", agent_url()}, {"token", ""}}).ok());
    ASSERT_EQ(run({"push", "--db", "a.db"}).code, 0);
    puts = requests("PUT");
    ASSERT_EQ(puts.size(), 2u);
    // The condition is now the hash that was read, in the quotes an entity tag needs, so the write
    // fails if the ref has moved since.
    EXPECT_EQ(puts[1]["headers"]["if-match"], "\"" + h1 + "\"");
    // An empty configured token is still sent, as "Bearer " with nothing after it; it is not
    // treated as no token.
    for (const auto& p : standin_.requests()) EXPECT_EQ(p["headers"]["authorization"], "Bearer ");

    // Another client moved the ref between our read and our write: the
    // server's 409 is the fast-forward error.
    commit(a(), {"3"});
    // Matches writes to refs only. The read before it still succeeds, which is why the error can
    // name the second commit as the remote's head.
    standin_.script(
        {{"method", "PUT"}, {"match", "refs"}, {"status", 409}, {"body", "ref moved on server \u2014 pull first"}});
    Outcome moved = run({"push", "--db", "a.db"});
    EXPECT_EQ(moved.code, 1);
    EXPECT_EQ(moved.err, "remote has commit(s) you don't (remote HEAD " + short8(h2) +
                             ") \u2014 pull first (fast-forward check): PUT refs \u2192 HTTP 409: ref moved on server "
                             "\u2014 pull first\n");
}

TEST_F(UrlRemotes, PushRefusesACommitLargerThanTheServerTakesWithoutSending) {
    InDir in(dir_.path);
    const std::string h1 = commit(a(), {"1"});
    const std::string over = local_commit(kMaxObjectBytes + 1, h1);
    Outcome refused = run({"push", agent_url(), "--db", "a.db"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(refused.err.starts_with("commit " + short8(over) + " is too large to push: ")) << refused.err;
    // The size is checked on this side, before the first object is sent.
    EXPECT_EQ(requests("PUT").size(), 0u);
}

TEST_F(UrlRemotes, CloneAndPullByUrlKeepTheEnvironmentTokenOutOfTheConfig) {
    InDir in(dir_.path);
    commit(a(), {"1"});
    ASSERT_EQ(run({"push", agent_url(), "--db", "a.db"}).code, 0);
    ScopedEnv env({{"QUORVEL_HTTP_AUTH_TOKEN", "envtok"}});
    // Drops the requests of the push, so that the check below sees the clone's alone.
    standin_.reset();
    Outcome cloned = run({"clone", agent_url() + "/", "--db", "b.db"});
    ASSERT_EQ(cloned.code, 0) << cloned.err;
    EXPECT_NE(cloned.out.find("  origin \u2192 " + agent_url() + "\n"), std::string::npos);
    // The token goes with each request, the reads included.
    for (const auto& r : standin_.requests()) EXPECT_EQ(r["headers"]["authorization"], "Bearer envtok");
    auto config = *load_repo_config(state_dir(b()));
    // The URL is kept without its final slash and the token as null. The secret stays out of the
    // file, and later commands take it from the environment again.
    EXPECT_EQ(config["remotes"]["origin"], (json::Json{{"url", agent_url()}, {"token", nullptr}}));

    const std::string h2 = commit(a(), {"2"});
    ASSERT_EQ(run({"push", agent_url(), "--db", "a.db"}).code, 0);
    // No URL is given: the pull goes through the origin the clone saved.
    Outcome pulled = run({"pull", "--db", "b.db"});
    ASSERT_EQ(pulled.code, 0) << pulled.err;
    EXPECT_TRUE(pulled.out.starts_with("pulled 1 commit(s)")) << pulled.out;
    EXPECT_EQ(head(b()), h2);
}

TEST_F(UrlRemotes, ServerFaultsLeaveTheLocalStoreUntouched) {
    InDir in(dir_.path);
    const std::string h1 = commit(a(), {"1"});
    ASSERT_EQ(run({"push", agent_url(), "--db", "a.db"}).code, 0);
    ASSERT_EQ(run({"clone", agent_url(), "--db", "b.db"}).code, 0);
    const std::string h2 = commit(a(), {"2"});
    ASSERT_EQ(run({"push", agent_url(), "--db", "a.db"}).code, 0);
    const std::string good = *files::read_file(state_dir(a()) / "objects" / h2);
    std::string altered = good;
    // One letter changes case, so length and JSON stay valid and only the hash tells the two texts
    // apart.
    altered[altered.rfind("got 2")] = 'G';

    int closed_port = 0;
    {
        // Finds a port where nothing listens: the port in addr is zero, so the system picks a free
        // one, which is read back and then released by closing the socket.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        // The port comes in network byte order and is turned round before it goes into the URL.
        closed_port = ntohs(addr.sin_port);
        ::close(fd);
    }
    const std::string long_body(300, 'z');
    struct Case {
        const char* name;
        // What the server is told to answer; an empty array leaves it as it is.
        nlohmann::json script;
        std::string url;
        std::string err;
    };
    // A 204 is a success status but brings no ref, so it is an error like the 401. The
    // 300-character body must be cut to 200 and followed directly by the line end.
    const std::vector<Case> cases = {
        {"401",
         {{"match", "refs"}, {"status", 401}, {"body", "unauthorized: bad token"}},
         "",
         "GET refs \u2192 HTTP 401: unauthorized: bad token"},
        {"204", {{"match", "refs"}, {"status", 204}}, "", "GET refs \u2192 HTTP 204: (empty body)"},
        {"long",
         {{"match", "objects"}, {"status", 500}, {"body", long_body}},
         "",
         "GET object \u2192 HTTP 500: " + std::string(200, 'z') + "\n"},
        {"changes between fetches",
         {{"match", "objects/" + h2}, {"after", 1}, {"body", altered}},
         "",
         "commit " + short8(h2) + " failed integrity check"},
        {"truncated",
         {{"match", "objects/" + h2}, {"body", good.substr(0, 40)}, {"truncate", true}},
         "",
         "request or response body error: transfer closed"},
        {"closed port", nlohmann::json::array(), fmt::format("http://127.0.0.1:{}/agents/a1", closed_port),
         "sync server unreachable: error sending request for url"},
    };
    const auto objects_before = listing(state_dir(b()) / "objects");
    for (const auto& c : cases) {
        standin_.reset();
        if (!c.script.empty()) standin_.script(c.script);
        std::vector<std::string> args = {"pull", "--db", "b.db"};
        // Goes in right after the word "pull", where the command expects its remote.
        if (!c.url.empty()) args.insert(args.begin() + 1, c.url);
        Outcome o = run(args);
        EXPECT_EQ(o.code, 1) << c.name;
        EXPECT_TRUE(o.err.starts_with(c.err)) << c.name << ": " << o.err;
        // The head is still the first commit, whichever step of the fetch failed.
        EXPECT_EQ(head(b()), h1) << c.name;
        EXPECT_EQ(listing(state_dir(b()) / "objects"), objects_before) << c.name;
        EXPECT_EQ(count(b(), "causal_edges"), 1) << c.name;
        // Pull has already used the server, so it is reset and given the script again; the clone
        // then meets the same fault from the start.
        standin_.reset();
        if (!c.script.empty()) standin_.script(c.script);
        // The new memory has no origin to fall back on, so clone needs the URL spelled out.
        args = {"clone", c.url.empty() ? agent_url() : c.url, "--db", "c.db"};
        EXPECT_EQ(run(args).code, 1) << c.name;
        EXPECT_FALSE(fs::exists(dir_.path / "c.db")) << c.name;
    }
}

}  // namespace
