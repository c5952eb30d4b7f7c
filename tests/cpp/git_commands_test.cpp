// The snapshot commands commit, log and checkout on database files in temp
// directories, run through the command line's entry.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands/db_path.h"
#include "cli/dispatch.h"
#include "corelib/snapshot_repo/state_dir.h"
#include "corelib/snapshot_repo/store_snapshot.h"
#include "corelib/util/clock.h"
#include "corelib/util/files.h"
#include "corelib/util/text.h"
#include "tests/cpp/cli_run_util.h"
#include "tests/cpp/graph_rows_util.h"
#include "tests/cpp/store_rows_util.h"
#include "tests/cpp/support/error_text.h"
#include "tests/cpp/support/scoped_env.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

using namespace qv;
using namespace qv::cli::commands::git;
using qv::testing::error_text;
using qv::testing::listing;
namespace fs = std::filesystem;

// 2023-11-14 22:13:20 UTC, which the log prints as 22:13 and which appears as a plain number in
// backup file names.
constexpr int64_t kNow = 1'700'000'000;

using Outcome = qv::testing_cli::CliRun;

// A `sqlite3` shell in another process on one database file.
class SqliteShell {
public:
    // Needs sqlite3 on the PATH. Two pipes join the processes: the test writes SQL into the
    // child's standard input and reads answers from its standard output. If the program can't be
    // started, the child exits with 127 and never returns into the test code.
    explicit SqliteShell(const fs::path& db) {
        int in[2];
        int out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            // After dup2 the child uses only descriptors 0 and 1. If it kept in[1], it would hold
            // the writing end of its own input, never see end of input, and leave the destructor
            // stuck in waitpid.
            for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
            ::execlp("sqlite3", "sqlite3", db.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~SqliteShell() {
        if (pid_ <= 0) return;
        ::close(to_);  // end of input: the shell closes its connection and exits
        ::close(from_);
        ::waitpid(pid_, nullptr, 0);
    }
    // Runs `sql` (ending in a query of one value) and returns its answer.
    std::string query(const std::string& sql) {
        // The newline makes the shell run the line. SQL that prints nothing would leave the read
        // below waiting, so a statement without output needs a query after it.
        const std::string line = sql + "\n";
        EXPECT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        // Reading byte by byte stops exactly at the newline, so nothing beyond it is lost. SQL
        // that prints two lines would leave the second to be taken as the next query's answer.
        std::string answer;
        char c;
        while (::read(from_, &c, 1) == 1 && c != '\n') answer += c;
        return answer;
    }
    // Ends the shell without letting it close its connection.
    void kill() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(to_);
        ::close(from_);
        // Tells the destructor that the child is already reaped and both descriptors are closed.
        // Closing them again could hit an unrelated file that has since been given the same
        // number.
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

// Gives each test its own temp directory and a pinned clock, so dates and backup names can be
// written out in full. Tests change the store directly through add() and sql(), drive the commands
// through run(), and look at the results through the ref, the object files and count().
class Snapshots : public ::testing::Test {
protected:
    void SetUp() override { clock::set_now_for_tests(kNow); }
    void TearDown() override { clock::reset_now(); }

    // Puts the database path after the words under test. Arguments that end in a flag still
    // waiting for its value must go through run_bare instead: with {"commit", "-m"}, the added
    // "--db" would become the message.
    Outcome run(std::vector<std::string> args) {
        args.push_back("--db");
        args.push_back(db().string());
        return run_bare(std::move(args));
    }
    static Outcome run_bare(const std::vector<std::string>& args) { return qv::testing_cli::run_cli(args); }
    // Adds decisions "k" (two texts and the edge between them) to the file.
    void add(std::initializer_list<const char*> keys) {
        // Opening creates the file if it isn't there yet, so add() also serves as the first step
        // of a test. The store goes out of scope on return, before the next command opens the same
        // file.
        auto store = cli::open_store(db());
        ASSERT_TRUE(store.ok()) << error_text(store);
        for (const char* k : keys)
            testing_rows::add_decision(*store, k, std::string("chose ") + k, std::string("got ") + k);
    }
    void sql(const std::string& statement) {
        auto store = cli::open_store(db());
        ASSERT_TRUE(store.ok());
        testing_rows::exec(*store, statement);
    }
    int64_t count(const fs::path& file, const char* table) {
        auto store = cli::open_store(file);
        EXPECT_TRUE(store.ok()) << error_text(store);
        // No table has -1 rows, so a failed open also fails the caller's comparison.
        return store.ok() ? testing_rows::rows(*store, table) : -1;
    }
    // Commits and returns the new head.
    std::string commit(const std::string& message) {
        // A commit with nothing new also ends with code 0. The helper then returns the unchanged
        // head, so callers must change the store first if they want a new hash.
        Outcome r = run({"commit", "-m", message});
        EXPECT_EQ(r.code, 0) << r.err;
        return head().value_or("");
    }
    fs::path db() const { return dir_.db(); }
    // Sits next to the database: for memory.db it is memory.db.qv, as the directory listing in the
    // checkout test shows.
    fs::path state() const { return state_dir(db()); }
    std::optional<std::string> head() const { return read_ref(head_ref_path(state())); }
    std::string object_path(const std::string& hash) const { return (state() / "objects" / hash).string(); }

    qv::testing_graph::TempDir dir_;
};

// The commands print hashes in this form, and eight digits is also the shortest prefix checkout
// accepts.
std::string short8(const std::string& h) { return h.substr(0, 8); }

TEST_F(Snapshots, CommitRecordsTheStoreOnceAndWritesTheRefs) {
    add({"1", "2"});
    // Repeated -m values are joined with a space into one message. Each decision brings one edge
    // and two chunks, so two of them give +2 edges and +4 chunks.
    Outcome r = run({"commit", "-m", "fix", "-m", "typo"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string h = head().value_or("");
    EXPECT_EQ(r.out, "commit " + short8(h) + " \u2014 fix typo  (\u0394 edges +2, meta_edges +0, chunks +4)\n");
    EXPECT_EQ(*files::read_file(state() / "HEAD"), "ref: refs/heads/main");
    // Exactly the 64 hash digits, with no newline at the end.
    EXPECT_EQ(files::read_file(head_ref_path(state()))->size(), 64u);
    auto c = read_commit(state(), h);
    ASSERT_TRUE(c.ok()) << error_text(c);
    EXPECT_EQ(c->meta.message, "fix typo");
    EXPECT_EQ(c->meta.agent_id, "local");
    EXPECT_EQ(c->meta.created_at, kNow);
    EXPECT_FALSE(c->meta.parent);

    // With an unchanged store the command succeeds but writes no object, so the listing still
    // holds just the first hash.
    Outcome again = run({"commit", "-m", "again"});
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.out, "nothing to commit, working tree clean\n");
    EXPECT_EQ(listing(state() / "objects"), std::vector<std::string>{h});
}

TEST_F(Snapshots, EmptyStoreCommitsTheHashOfNothing) {
    // The blanks around the message are trimmed before it is stored and printed.
    Outcome r = run({"commit", "-m", " empty "});
    ASSERT_EQ(r.code, 0) << r.err;
    // With no rows there is nothing to hash, so an empty store gives this same value whatever the
    // message. The checkout of an empty commit further down meets it again as e3b0c442.
    EXPECT_EQ(head(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(r.out, "commit e3b0c442 \u2014 empty  (\u0394 edges +0, meta_edges +0, chunks +0)\n");
    // The object still has its meta line, which ends in "}}", and a blank line after it; no rows
    // follow.
    EXPECT_TRUE(files::read_file(object_path(*head()))->ends_with("}}\n\n"));
}

TEST_F(Snapshots, AgentIdComesFromTheEnvironmentAsSet) {
    struct Case {
        std::optional<std::string> env;
        const char* key;
        std::string expected;
    };
    // An unset variable gives "local", but one set to an empty string is taken as it is.
    const std::vector<Case> cases = {{std::nullopt, "1", "local"}, {"", "2", ""}, {"bot-7", "3", "bot-7"}};
    for (const auto& c : cases) {
        qv::testing::ScopedEnv env({{"QUORVEL_AGENT_ID", c.env}});
        // Each case needs new content. Without it, commit would write nothing and the meta read
        // back would be that of the case before.
        add({c.key});
        auto meta = read_commit(state(), commit(c.key));
        ASSERT_TRUE(meta.ok()) << error_text(meta);
        EXPECT_EQ(meta->meta.agent_id, c.expected);
    }
}

TEST_F(Snapshots, WordErrorsEndTheCommandBeforeAnyFile) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // A message of blanks counts as missing. The large limit is 2 to the power of 64, one more
    // than an unsigned 64-bit number can hold, and so gets a different error from text that isn't
    // a number.
    const std::vector<Case> cases = {
        {{"commit", "-m"}, "-m requires a message"},
        {{"commit"}, "commit requires -m <message> (git philosophy: messages are human intent)"},
        {{"commit", "-m", "  "}, "commit requires -m <message> (git philosophy: messages are human intent)"},
        {{"commit", "-m", "x", "stray"}, "unexpected argument: stray"},
        {{"commit", "-x"}, "unexpected argument: -x"},
        {{"commit", "--amend"}, "unknown flag: --amend"},
        {{"commit", "--db"}, "--db requires a path"},
        {{"log", "--limit"}, "--limit requires a number"},
        {{"log", "--limit", "-2"}, "--limit must be an integer: invalid digit found in string"},
        {{"log", "--limit", ""}, "--limit must be an integer: cannot parse integer from empty string"},
        {{"log", "--limit", "18446744073709551616"},
         "--limit must be an integer: number too large to fit in target type"},
        {{"log", "-x"}, "unexpected argument: -x"},
        {{"log", "--graph"}, "unknown flag: --graph"},
        {{"checkout"}, "checkout requires a <commit> argument (hash, HEAD, or HEAD~N)"},
        {{"checkout", "HEAD", "HEAD~1"}, "unexpected extra argument: HEAD~1"},
        {{"checkout", "--hard"}, "unknown flag: --hard"},
        {{"checkout", "HEAD", "--db"}, "--db requires a path"},
    };
    for (const auto& c : cases) {
        Outcome r = run_bare(c.args);
        EXPECT_EQ(r.code, 1) << c.err;
        EXPECT_EQ(r.err, c.err + "\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Snapshots, LogShowsTheChainNewestFirst) {
    Outcome none = run({"log"});
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.out, "(no commits yet)\n");
    // Asking for the log creates neither the state directory nor a database.
    EXPECT_FALSE(fs::exists(state()));
    EXPECT_FALSE(fs::exists(db()));

    add({"1", "2"});
    const std::string first = commit("first");
    clock::set_now_for_tests(kNow + 3600);
    // Removes the edge but leaves its two texts in the store. The second commit then has the edges
    // of 1, 3 and 4, which is +1, and is expected to show +2 chunks: 6 against 4. Chunks that no
    // edge uses are therefore not part of a commit.
    sql("DELETE FROM causal_edges WHERE from_id = 'd2'");
    add({"3", "4"});
    // Set only after the first commit, so the log has to show the author stored with each commit
    // and not the current one.
    qv::testing::ScopedEnv env({{"QUORVEL_AGENT_ID", "bot"}});
    const std::string second = commit("second");

    Outcome full = run({"log"});
    ASSERT_EQ(full.code, 0) << full.err;
    EXPECT_EQ(full.out, "commit " + short8(second) +
                            " (second)\n  Author: agent <bot>\n  Date:   2023-11-14 23:13\n"
                            "  \u0394 edges +1, meta_edges +0, chunks +2\n\n"
                            "commit " +
                            short8(first) +
                            " (first)\n  Author: agent <local>\n  Date:   2023-11-14 22:13\n"
                            "  \u0394 edges +2, meta_edges +0, chunks +4\n\n");
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::string line2 = short8(second) + " 2023-11-14 23:13  second\n";
    const std::string line1 = short8(first) + " 2023-11-14 22:13  first\n";
    // A limit of 0 still shows the newest commit, just as 1 does, and a plus sign before the
    // number is accepted.
    const std::vector<Case> cases = {
        {{"log", "--oneline"}, line2 + line1},
        {{"log", "--oneline", "--limit", "0"}, line2},
        {{"log", "--limit", "+2", "--oneline"}, line2 + line1},
        {{"log", "--oneline", "--limit", "1"}, line2},
    };
    for (const auto& c : cases) {
        Outcome r = run(c.args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(Snapshots, LogVerifiesEveryCommitAndStopsAtDamage) {
    add({"1"});
    const std::string first = commit("first");
    add({"2"});
    const std::string second = commit("second");
    add({"3"});
    const std::string third = commit("third");
    const std::string line3 = short8(third) + " 2023-11-14 22:13  third\n";
    const std::string original = *files::read_file(object_path(first));

    // The message is outside the hash: another one keeps the object valid.
    std::string renamed = original;
    text::replace_all(renamed, "\"message\":\"first\"", "\"message\":\"renamed\"");
    ASSERT_TRUE(files::replace_file(object_path(first), renamed).ok());
    EXPECT_TRUE(run({"log", "--oneline"}).out.ends_with("  renamed\n"));

    // Line ends turned into CR LF must not break the check, so the hash can't depend on the raw
    // bytes of the file.
    std::string crlf = original;
    text::replace_all(crlf, "\n", "\r\n");
    ASSERT_TRUE(files::replace_file(object_path(first), crlf).ok());
    EXPECT_EQ(run({"log", "--oneline"}).code, 0);

    std::string damaged = original;
    // Decision texts are covered by the hash, unlike the message changed above, so one altered
    // digit makes the object fail.
    text::replace_all(damaged, "chose 1", "chose 9");
    ASSERT_TRUE(files::replace_file(object_path(first), damaged).ok());
    Outcome r = run({"log", "--oneline"});
    EXPECT_EQ(r.code, 1);
    // The second commit is intact, yet its line is missing: its parent has to be read before it is
    // printed, and that is where the walk stops.
    EXPECT_EQ(r.out, line3);
    EXPECT_EQ(r.err, "commit " + short8(first) + " failed integrity check (hash mismatch: object corrupted)\n");

    fs::remove(object_path(first));
    r = run({"log", "--oneline"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, line3);
    EXPECT_EQ(r.err, "commit " + short8(first) + " not found locally (pull first?): No such file or directory\n");

    // One ref is a digit short at 63, the other is a path. Both are refused as hashes and not
    // reported as missing objects, so a ref is checked for its form first.
    for (const std::string& ref : {third.substr(1), std::string("../../x")}) {
        ASSERT_TRUE(files::replace_file(head_ref_path(state()), ref).ok());
        r = run({"log"});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "invalid commit hash: " + ref + "\n");
    }
}

TEST_F(Snapshots, ParentLoopsEndWalksWithAnError) {
    // Parent links are outside the hash, so an edited meta line can close a
    // loop: first's parent names second, whose parent is first.
    add({"1"});
    const std::string first = commit("first");
    add({"2"});
    const std::string second = commit("second");
    std::string looped = *files::read_file(object_path(first));
    text::replace_all(looped, "\"parent\":null", "\"parent\":\"" + second + "\"");
    ASSERT_TRUE(files::replace_file(object_path(first), looped).ok());

    Outcome log = run({"log", "--oneline"});
    EXPECT_EQ(log.code, 1);
    // The walk goes from second to first and back to second, so second is the commit named.
    EXPECT_EQ(log.err, "commit history loops back to commit " + short8(second) + "\n");
    const std::string before = *files::read_file(db());
    // Five steps back is more than the two commits there are. The second step already returns to
    // the start, and the command must end there before it touches the head or the database.
    Outcome co = run({"checkout", "HEAD~5"});
    EXPECT_EQ(co.err, "commit history loops back to commit " + short8(second) + "\n");
    EXPECT_EQ(head(), second);
    EXPECT_EQ(*files::read_file(db()), before);
}

TEST_F(Snapshots, CommitRefusesTheContentOfAnOlderCommit) {
    add({"1"});
    const std::string first = commit("first");
    add({"2"});
    const std::string second = commit("second");
    const std::string object = *files::read_file(object_path(first));
    // Leaves the texts of decision 2 behind, but since only chunks used by an edge count, the
    // content is again that of the first commit.
    sql("DELETE FROM causal_edges WHERE from_id = 'd2'");

    // Objects are named by their content hash, which leaves out message and parent. Writing this
    // commit would replace the first one's file, and with second as its parent it would close the
    // kind of loop tested above.
    Outcome r = run({"commit", "-m", "back"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "the store matches commit " + short8(first) +
                         ", which is not the head: nothing written (`checkout " + short8(first) + "` returns to it)\n");
    EXPECT_EQ(*files::read_file(object_path(first)), object);
    EXPECT_EQ(listing(state() / "objects").size(), 2u);
    EXPECT_EQ(head(), second);
}

TEST_F(Snapshots, CheckoutRestoresAnOlderCommitAndMovesTheHead) {
    add({"1", "2"});
    const std::string first = commit("first");
    add({"3"});
    const std::string second = commit("second");

    Outcome r = run({"checkout", "HEAD~1"});
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path backup = state() / "backups" / ("pre-checkout-" + std::to_string(kNow) + ".db");
    EXPECT_EQ(r.out, "checkout " + short8(first) + " \u2014 first  (edges 2, meta_edges 0, chunks 4 restored)\n" +
                         "  imported 2\n  pre-checkout backup: " + backup.string() + "\n");
    EXPECT_EQ(head(), first);
    EXPECT_EQ(count(db(), "causal_edges"), 2);
    // The backup holds all three edges, so it was taken before the content was replaced.
    EXPECT_EQ(count(backup, "causal_edges"), 3);
    // The restored rows hash to the commit the head now names, so there is nothing left to record.
    EXPECT_EQ(run({"commit", "-m", "same"}).out, "nothing to commit, working tree clean\n");
    // No journal or half-built copy may stay beside the database after a checkout.
    EXPECT_EQ(listing(dir_.path), (std::vector<std::string>{"memory.db", "memory.db.qv"}));

    // A second checkout within the same second keeps the first backup.
    Outcome again = run({"checkout", second.substr(0, 8)});
    ASSERT_EQ(again.code, 0) << again.err;
    // The clock hasn't moved, so the plain name is taken and the new backup gets "-1" added. The
    // counts below show that the earlier backup, with 3 edges, wasn't overwritten by this one,
    // with 2.
    const fs::path backup2 = state() / "backups" / ("pre-checkout-" + std::to_string(kNow) + "-1.db");
    EXPECT_TRUE(again.out.ends_with("  pre-checkout backup: " + backup2.string() + "\n")) << again.out;
    EXPECT_EQ(count(backup, "causal_edges"), 3);
    EXPECT_EQ(count(backup2, "causal_edges"), 2);
    EXPECT_EQ(count(db(), "causal_edges"), 3);
    EXPECT_EQ(head(), second);
}

TEST_F(Snapshots, CheckoutOfAMissingDatabaseBuildsItWithoutBackup) {
    const std::string empty = commit("empty");
    // Only the database goes. The objects and the ref stay in the state directory, which is all
    // that checkout needs to build the file again, and there is no old content to back up.
    fs::remove(db());
    Outcome r = run({"checkout", empty});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "checkout e3b0c442 \u2014 empty  (edges 0, meta_edges 0, chunks 0 restored)\n  imported 0\n"
              "  (snapshot restored; import reported 0 \u2014 re-import deduped against nothing on a fresh DB, "
              "check counts above)\n");
    EXPECT_TRUE(fs::exists(db()));
    EXPECT_TRUE(listing(state() / "backups").empty());
}

TEST_F(Snapshots, BadReferencesChangeNothing) {
    Outcome no_repo = run({"checkout", "HEAD"});
    EXPECT_EQ(no_repo.err, "not a memory repo (no .qv state next to " + db().string() + "); commit first\n");
    // Creates the directories without a ref, which gives a different error from having no state
    // directory at all. Every HEAD form must then report the missing commit, even HEAD~0.
    ASSERT_TRUE(ensure_repo_dirs(state()).ok());
    for (const char* ref : {"HEAD", "HEAD~0", "HEAD~2"}) {
        EXPECT_EQ(run({"checkout", ref}).err, "no commits yet (HEAD is unborn)\n") << ref;
    }

    add({"1"});
    commit("one");
    add({"2"});
    commit("two");
    add({"3"});
    const std::string third = commit("three");
    for (const char* twin : {"deadbeef0", "deadbeef1"}) {
        // Nine characters plus 55 zeros make a 64-digit name. Both names start with "deadbeef" and
        // differ in the ninth digit, and their content "x" is no valid object, so a prefix is
        // resolved by file names alone.
        ASSERT_TRUE(files::replace_file(state() / "objects" / (twin + std::string(55, '0')), "x").ok());
    }
    const std::string db_bytes = *files::read_file(db());
    const std::string expected_ref = "expected HEAD or HEAD~N";
    const std::string too_short = "' (use >=8 hex chars, HEAD, or HEAD~N)";
    struct Case {
        std::string ref;
        std::string err;
    };
    // With three commits HEAD~2 is the oldest, so HEAD~3 goes one too far. 4294967296 is 2 to the
    // power of 32, just over what 32 bits can hold. Lower-case "head" is read as a hash prefix and
    // is too short. An unknown prefix and an unknown full hash get different messages, since only
    // the full one is opened directly as a file.
    const std::vector<Case> cases = {
        {"HEAD~3", "HEAD~N walks past the first commit"},
        {"HEAD~x", expected_ref + ": invalid digit found in string"},
        {"HEAD~", expected_ref + ": cannot parse integer from empty string"},
        {"HEAD~-1", expected_ref + ": invalid digit found in string"},
        {"HEAD~4294967296", expected_ref + ": number too large to fit in target type"},
        {"HEADX", expected_ref},
        {"head", "commit reference too short: 'head" + too_short},
        {"abc", "commit reference too short: 'abc" + too_short},
        {third.substr(0, 7), "commit reference too short: '" + third.substr(0, 7) + too_short},
        {"0123456789abcdef0123", "commit '01234567' not found locally (pull first?)"},
        {"deadbeef", "ambiguous commit prefix 'deadbeef': matches 2"},
        {"../../../../../../../../../../../../../../../../../../../../../x",
         "invalid commit hash: ../../../../../../../../../../../../../../../../../../../../../x"},
        {std::string(64, 'f'), "commit ffffffff not found locally (pull first?): No such file or directory"},
    };
    for (const auto& c : cases) {
        Outcome r = run({"checkout", c.ref});
        EXPECT_EQ(r.code, 1) << c.ref;
        EXPECT_EQ(r.err, c.err + "\n");
        EXPECT_EQ(head(), third);
    }
    EXPECT_EQ(*files::read_file(db()), db_bytes);
    EXPECT_TRUE(listing(state() / "backups").empty());
    // Comes after the checks for unchanged files because this reference is valid, plus sign
    // included, and the checkout really takes place.
    Outcome plus = run({"checkout", "HEAD~+1"});
    EXPECT_EQ(plus.code, 0) << plus.err;
}

TEST_F(Snapshots, CheckoutGoesIntoADatabaseAnotherProcessHasOpen) {
    add({"1"});
    const std::string first = commit("first");
    add({"2"});
    commit("second");
    SqliteShell shell(db());
    // Makes the shell read the file, so that it holds a working connection when the checkout
    // starts.
    ASSERT_EQ(shell.query("SELECT count(*) FROM causal_edges;"), "2");
    // The content has to change inside the existing file. If a new file were renamed into its
    // place, the shell would keep the old one open and go on answering 2.
    Outcome r = run({"checkout", "HEAD~1"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(head(), first);
    // The open connection reads the checked-out content from the same file,
    // and its writes land in the file everyone reads.
    EXPECT_EQ(shell.query("SELECT count(*) FROM causal_edges;"), "1");
    // Copies the one restored edge under another relation. The insert prints nothing, so the
    // integrity check supplies the single line that query() waits for.
    EXPECT_EQ(shell.query("INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at) "
                          "SELECT from_id, to_id, 'enabled', 5, 5 FROM causal_edges; PRAGMA integrity_check;"),
              "ok");
    EXPECT_EQ(count(db(), "causal_edges"), 2);
    const fs::path backup = state() / "backups" / ("pre-checkout-" + std::to_string(kNow) + ".db");
    // Both counts are 2 for different reasons: the database has the restored edge and the shell's
    // copy of it, the backup has edges 1 and 2 from before the checkout.
    EXPECT_EQ(count(backup, "causal_edges"), 2);
}

TEST_F(Snapshots, CheckoutKeepsThePageSizeOfTheDatabase) {
    {
        // The page size can only be chosen while the database is still empty, so this runs before
        // add() opens it. Switching to WAL writes the file and fixes the size. The block ends the
        // shell before the store is used.
        SqliteShell shell(db());
        ASSERT_EQ(shell.query("PRAGMA page_size = 1024; PRAGMA journal_mode = WAL;"), "wal");
    }
    add({"1"});
    const std::string first = commit("first");
    add({"2"});
    // Edge 2 was never committed, so checking out the head itself still has work to do and must
    // drop it.
    Outcome r = run({"checkout", "HEAD"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(count(db(), "causal_edges"), 1);
    // A new connection reads the page size from the file itself.
    SqliteShell shell(db());
    EXPECT_EQ(shell.query("PRAGMA page_size;"), "1024");
    EXPECT_EQ(shell.query("PRAGMA integrity_check;"), "ok");
}

TEST_F(Snapshots, CheckoutKeepsTheWritesOfAWriterThatDied) {
    add({"1", "2"});
    const std::string first = commit("first");
    {
        SqliteShell writer(db());
        // Adds a third edge between texts that already exist, from the first decision to the
        // second outcome. The count printed after it confirms the insert before the process is
        // killed.
        ASSERT_EQ(writer.query("INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at) "
                               "VALUES ('d1', 'o2', 'caused', 5, 5); SELECT count(*) FROM causal_edges;"),
                  "3");
        writer.kill();
    }
    // Proves that the killed writer's row is still waiting in the write-ahead log. A normal close
    // of the last connection would have moved it into the database and removed the log.
    ASSERT_GT(fs::file_size(db().string() + "-wal"), 0u);
    Outcome r = run({"checkout", "HEAD"});
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path backup = state() / "backups" / ("pre-checkout-" + std::to_string(kNow) + ".db");
    // Three edges here means the backup took in the log as well as the main file. The count of 2
    // below shows that the old log isn't replayed over the restored content.
    EXPECT_EQ(count(backup, "causal_edges"), 3);
    EXPECT_EQ(count(db(), "causal_edges"), 2);
    EXPECT_EQ(head(), first);
}

TEST_F(Snapshots, CheckoutRestoresOverAFileThatIsNoDatabase) {
    add({"1"});
    commit("first");
    // 4096 bytes of "x" can't be opened by SQLite, so neither the backup nor the restore can
    // depend on reading the old file as a database.
    ASSERT_TRUE(files::replace_file(db(), std::string(4096, 'x')).ok());
    Outcome r = run({"checkout", "HEAD"});
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path backup = state() / "backups" / ("pre-checkout-" + std::to_string(kNow) + ".db");
    // The unreadable file is kept byte for byte, so whatever was in it is not lost.
    EXPECT_EQ(*files::read_file(backup), std::string(4096, 'x'));
    EXPECT_EQ(count(db(), "causal_edges"), 1);
}

}  // namespace
