// Commit objects and the state directory: building, parsing and verifying
// objects, refs, the head and the reading of commits by hash.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "cli/commands/snapshot/commands.h"
#include "corelib/snapshot_repo/commit.h"
#include "corelib/snapshot_repo/state_dir.h"
#include "corelib/snapshot_repo/store_snapshot.h"
#include "corelib/util/files.h"
#include "corelib/util/text.h"
#include "tests/cpp/graph_rows_util.h"
#include "tests/cpp/support/error_text.h"

namespace {

using namespace qv;
using namespace qv::cli::commands::git;
using qv::testing::error_text;
using qv::testing_graph::TempDir;
namespace fs = std::filesystem;

// Builds commit objects from record lines, edits their text and parses them again, then writes
// refs, heads and objects into a state directory and reads the files back. An object is a JSON
// meta line, a line feed and the record lines, stored under the hash of those records. The parsing
// test changes one part at a time to show what that hash guards and what it leaves free. The state
// directory tests go from paths, through refs and file modes, to reading a commit by its name.
constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Two chunk records, to match the two chunks meta_for counts. The cases below search for the text
// "b", so a change here must be carried into their needles.
const std::vector<std::string> kRecords = {
    R"({"created_at":1,"id":"impa","text":"a","type":"chunk"})",
    R"({"created_at":2,"id":"impb","text":"b","type":"chunk"})",
};

// The counts are fixed for kRecords, so a caller with other records must set them itself. The
// message holds a real line feed, which the builder has to escape for the meta to stay on one
// line.
CommitMeta meta_for(const std::vector<std::string>& records, std::optional<std::string> parent = std::nullopt) {
    return {.format_version = 1,
            .hash = snapshot_hash(records),
            .parent = std::move(parent),
            .message = "two\nlines",
            .agent_id = "local",
            .created_at = 1'700'000'000,
            .counts = {.edges = 0, .meta_edges = 0, .chunks = 2}};
}

// Returns the text unchanged when `from` is absent. A needle must therefore follow the exact
// layout build_commit_object writes, or the case quietly runs on the good object.
std::string replace_first(std::string s, std::string_view from, std::string_view to) {
    const size_t at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// Changes the line ends between meta and records as well as the last one. The message is
// untouched, since its line feed is stored as a backslash and an n.
std::string crlf(std::string s) {
    text::replace_all(s, "\n", "\r\n");
    return s;
}

TEST(CommitObject, EmptyBodyIsTheHashOfNothingAndEndsInTwoLineFeeds) {
    const std::vector<std::string> none;
    const std::string hash = snapshot_hash(none);
    EXPECT_EQ(hash, kEmptyHash);
    CommitMeta m = meta_for(none);
    // Clears the two chunks meta_for filled in, as there are no records to count.
    m.counts = {};
    const std::string bytes = build_commit_object(m, join_records(none));
    // Pins the order of the members and the bare null for a missing parent. In the raw strings \n
    // is two characters; the closing "\n\n" is two real line feeds, one ending the meta line and
    // one ending the empty body.
    EXPECT_EQ(bytes, std::string(R"({"format_version":1,"hash":")") + std::string(kEmptyHash) +
                         R"(","parent":null,"message":"two\nlines","agent_id":"local","created_at":1700000000,)"
                         R"("counts":{"edges":0,"meta_edges":0,"chunks":0}})" +
                         "\n\n");
    auto parsed = parse_commit_object(bytes, hash);
    ASSERT_TRUE(parsed.ok()) << error_text(parsed);
    // An empty body comes back as one empty record, not as an empty list, so this round trip does
    // not return the vector it began with.
    EXPECT_EQ(parsed->records, std::vector<std::string>{""});
    EXPECT_EQ(parsed->meta.message, "two\nlines");
    EXPECT_FALSE(parsed->meta.parent);
}

// The accepted cases show that the message, the parent and the line ends lie outside the hash,
// while a changed record byte is caught by it.
TEST(CommitObject, ParsingAndVerifying) {
    const std::string hash = snapshot_hash(kRecords);
    // The parent is a full-length name so that the meta has a quoted parent member, which the "no
    // parent member" case can cut out.
    const std::string good = build_commit_object(meta_for(kRecords, std::string(64, 'a')), join_records(kRecords));
    const std::string bad_name = "invalid commit hash: ";
    const std::string mismatch =
        "commit " + hash.substr(0, 8) + " failed integrity check (hash mismatch: object corrupted)";
    const std::string corrupt = "commit object meta line is not valid JSON (corrupt object)";
    std::string upper = hash;
    // toupper is undefined for negative values, hence the step through unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* what;
        std::string text;
        std::string name;
        std::string error;  // empty: accepted with kRecords
    };
    // Both names must agree with the records: "meta hash not the name" leaves the records intact
    // and still fails. Parent may be missing, counts may not. Format version 2 parses here; it is
    // pull that refuses it. The malformed names are reported as such, before any talk of a
    // mismatch.
    const std::vector<Case> cases = {
        {"as built", good, hash, ""},
        {"CRLF line ends", crlf(good), hash, ""},
        {"no final line feed", good.substr(0, good.size() - 1), hash, ""},
        {"another message", replace_first(good, "two\\nlines", "other"), hash, ""},
        {"no parent member", replace_first(good, "\"parent\":\"" + std::string(64, 'a') + "\",", ""), hash, ""},
        {"format version 2", replace_first(good, "\"format_version\":1", "\"format_version\":2"), hash, ""},
        {"one record byte changed", replace_first(good, "\"text\":\"b\"", "\"text\":\"c\""), hash, mismatch},
        {"meta hash not the name", replace_first(good, hash, std::string(kEmptyHash)), hash, mismatch},
        {"uppercase name", good, upper,
         "commit " + upper.substr(0, 8) + " failed integrity check (hash mismatch: object corrupted)"},
        {"no counts", replace_first(good, ",\"counts\":{\"edges\":0,\"meta_edges\":0,\"chunks\":2}", ""), hash,
         corrupt + ": missing field `counts`"},
        {"duplicate member", replace_first(good, "\"agent_id\":\"local\"", "\"agent_id\":\"a\",\"agent_id\":\"b\""),
         hash, corrupt + ": duplicate field `agent_id`"},
        {"negative count", replace_first(good, "\"chunks\":2", "\"chunks\":-2"), hash,
         corrupt + ": invalid value for `chunks`: expected an unsigned 64-bit integer"},
        {"not JSON", "{oops\n" + kRecords[0], hash, corrupt},
        {"empty text", "", hash, "empty commit object"},
        {"63-digit name", good, hash.substr(1), bad_name + hash.substr(1)},
        {"non-hex name", good, "../../x", bad_name + "../../x"},
    };
    for (const auto& c : cases) {
        auto r = parse_commit_object(c.text, c.name);
        if (c.error.empty()) {
            // Stops the test on a failure, since the next line reads the records out of the
            // result.
            ASSERT_TRUE(r.ok()) << c.what << ": " << error_text(r);
            EXPECT_EQ(r->records, kRecords) << c.what;
        } else {
            // Compares the start only, so a message may go on with detail after the expected
            // words.
            EXPECT_TRUE(error_text(r).starts_with(c.error)) << c.what << ": " << error_text(r);
        }
    }
}

TEST(CommitTime, FormatsUtcMinutesOrTheBareNumber) {
    const int64_t max = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(format_commit_time(0), "1970-01-01 00:00");
    // 1'700'000'000 is 22:13:20, so 59 seconds later is 22:14:19; the seconds are dropped, not
    // rounded.
    EXPECT_EQ(format_commit_time(1'700'000'059), "2023-11-14 22:14");
    // One second before the epoch is 23:59:59 of the day before. Division that truncates toward
    // zero would show 1970-01-01 00:00 instead.
    EXPECT_EQ(format_commit_time(-1), "1969-12-31 23:59");
    // The extremes lie far beyond any year that fits the format, so the number itself is printed.
    EXPECT_EQ(format_commit_time(max), std::to_string(max));
    EXPECT_EQ(format_commit_time(std::numeric_limits<int64_t>::min()),
              std::to_string(std::numeric_limits<int64_t>::min()));
}

TEST(StateDir, LiesBesideTheDatabase) {
    // The suffix is added after the whole file name, so .db stays, and a relative path stays
    // relative.
    EXPECT_EQ(state_dir("mem.db"), fs::path("mem.db.qv"));
    EXPECT_EQ(state_dir("/data/mem/quorvel.db"), fs::path("/data/mem/quorvel.db.qv"));
    TempDir dir;
    const fs::path state = state_dir(dir.db());
    ASSERT_TRUE(ensure_repo_dirs(state).ok());
    for (const char* sub : {"objects", "refs/heads", "backups"}) EXPECT_TRUE(fs::is_directory(state / sub)) << sub;
}

// An unborn ref is nullopt, and a missing file, a blank one and one that is not UTF-8 all give it.
TEST(StateDir, ReadRefTrimsAndTreatsBlankOrUnreadableAsUnborn) {
    TempDir dir;
    const fs::path ref = dir.path / "main";
    const std::string hash(64, 'b');
    struct Case {
        std::string content;
        std::optional<std::string> expected;
    };
    // Spaces and either kind of line end are trimmed. The last case shows that the content is not
    // checked as a hash: "../../x" is returned as it stands, and read_commit is what refuses it.
    const std::vector<Case> cases = {
        {hash, hash},       {hash + "\n", hash},           {"  " + hash + " \r\n", hash}, {"\n", std::nullopt},
        {"", std::nullopt}, {"\xFF" + hash, std::nullopt}, {"../../x", "../../x"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(files::replace_file(ref, c.content).ok());
        EXPECT_EQ(read_ref(ref), c.expected) << c.content;
    }
    EXPECT_EQ(read_ref(dir.path / "missing"), std::nullopt);
}

// HEAD is written when it is missing and then left alone; the ref is rewritten at each call.
TEST(StateDir, SetHeadWritesHeadOnceAndTheRefWithoutLineEnd) {
    TempDir dir;
    const fs::path state = state_dir(dir.db());
    ASSERT_TRUE(ensure_repo_dirs(state).ok());
    ASSERT_TRUE(set_head(state, std::string(64, 'c')).ok());
    EXPECT_EQ(*files::read_file(state / "HEAD"), "ref: refs/heads/main");
    EXPECT_EQ(*files::read_file(head_ref_path(state)), std::string(64, 'c'));
    // Stands for a HEAD with content of its own: the second set_head must keep it and still move
    // the ref.
    ASSERT_TRUE(files::replace_file(state / "HEAD", "mine").ok());
    ASSERT_TRUE(set_head(state, std::string(64, 'd')).ok());
    EXPECT_EQ(*files::read_file(state / "HEAD"), "mine");
    EXPECT_EQ(*files::read_file(head_ref_path(state)), std::string(64, 'd'));
}

TEST(StateDir, WriteAtomicReplacesWholeAndLeavesNoTemporaryFile) {
    TempDir dir;
    // The directory "nested" does not exist yet, so the first write also has to make it.
    const fs::path target = dir.path / "nested" / "config.json";
    ASSERT_TRUE(write_atomic(target, "first").ok());
    // With the third argument true the file ends up readable and writable by its owner alone, as
    // the mode check below expects.
    ASSERT_TRUE(write_atomic(target, "second", true).ok());
    EXPECT_EQ(*files::read_file(target), "second");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // One entry means the target is alone in its directory, with no temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
    // A name without a directory part is an error, and nothing may appear in the working
    // directory.
    EXPECT_EQ(write_atomic("bare-name", "x").error().to_string(), "path has no parent dir");
    EXPECT_FALSE(fs::exists("bare-name"));
}

// What the snapshot commands make in the state directory holds the
// memory's texts: it takes the database's mode whatever the umask (a
// directory with its search bits, the remotes' settings 0600), what exists
// keeps its own, and without a database file the umask decides as before.
TEST(StateDir, WhatIsMadeThereTakesTheDatabasesMode) {
    TempDir dir;
    const fs::path state = state_dir(dir.db());
    // The inverse of state_dir; a path that is not a state directory's gives an empty path.
    EXPECT_EQ(database_of(state), dir.db());
    EXPECT_EQ(database_of(dir.path / "elsewhere"), fs::path());
    // Uses lstat, so a link would be reported with its own mode and not its target's.
    auto mode_of = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    };
    // The umask belongs to the whole process. With 022, new files would get 0644 and new
    // directories 0755, which differ from the modes expected below.
    const mode_t was = ::umask(022);
    ASSERT_TRUE(files::replace_file(dir.db(), "the memory").ok());
    ASSERT_EQ(::chmod(dir.db().c_str(), 0640), 0);
    ASSERT_TRUE(ensure_repo_dirs(state).ok());
    ASSERT_TRUE(set_head(state, std::string(64, 'c')).ok());
    ASSERT_TRUE(write_state_file(state, state / "objects" / std::string(64, 'c'), "texts").ok());
    ASSERT_TRUE(write_state_file(state, state / "config.json", "{}", true).ok());
    // A directory gets a search bit wherever the database has a read bit: 0640 gives 0750.
    for (const char* d : {"", "objects", "refs", "refs/heads", "backups"}) EXPECT_EQ(mode_of(state / d), 0750u) << d;
    for (const char* f :
         {"HEAD", "refs/heads/main", "objects/cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"}) {
        EXPECT_EQ(mode_of(state / f), 0640u) << f;
    }
    // The private flag wins over the database's 0640, so the group gets no access.
    EXPECT_EQ(mode_of(state / "config.json"), 0600u);
    // The ref now differs from the database's mode, which shows that replacing an existing file
    // keeps the mode it had.
    ASSERT_EQ(::chmod(head_ref_path(state).c_str(), 0644), 0);
    ASSERT_TRUE(set_head(state, std::string(64, 'd')).ok());
    EXPECT_EQ(mode_of(head_ref_path(state)), 0644u);

    // A state directory made before its database (a clone's) takes its mode
    // once the database is there; a link in it is not followed.
    const fs::path later = dir.path / "later.db";
    const fs::path later_state = state_dir(later);
    // Works before the folders or the database exist; with no database to copy from, the umask
    // gives 0644 and 0755.
    ASSERT_TRUE(set_head(later_state, std::string(64, 'e')).ok());
    ASSERT_TRUE(ensure_repo_dirs(later_state).ok());
    EXPECT_EQ(mode_of(later_state / "refs"), 0755u);
    EXPECT_EQ(mode_of(head_ref_path(later_state)), 0644u);
    // Points at the first database, whose mode is 0640. Were the link followed, that file would
    // become 0600 and the last check would fail.
    fs::create_symlink(dir.db(), later_state / "backups" / "link");
    ASSERT_TRUE(files::replace_file(later, "a clone").ok());
    ASSERT_EQ(::chmod(later.c_str(), 0600), 0);
    give_state_mode(later_state);
    // From a database at 0600 the directories become 0700, the existing ones included.
    for (const char* d : {"", "objects", "refs", "refs/heads", "backups"}) {
        EXPECT_EQ(mode_of(later_state / d), 0700u) << d;
    }
    EXPECT_EQ(mode_of(head_ref_path(later_state)), 0600u);
    EXPECT_EQ(mode_of(later_state / "HEAD"), 0600u);
    EXPECT_EQ(mode_of(dir.db()), 0640u);
    ::umask(was);
}

TEST(StateDir, ReadCommitChecksTheNameBeforeAnyPath) {
    TempDir dir;
    const fs::path state = state_dir(dir.db());
    ASSERT_TRUE(ensure_repo_dirs(state).ok());
    const std::string hash = snapshot_hash(kRecords);
    const std::string object = build_commit_object(meta_for(kRecords), join_records(kRecords));
    ASSERT_TRUE(write_atomic(state / "objects" / hash, object).ok());
    // An object reachable by a traversing name is never read.
    ASSERT_TRUE(write_atomic(state / "x", object).ok());
    // One digit short, one too long, two paths and a 64-character name with a letter outside hex.
    // The error speaks of the name, not of a missing file, so the name was checked first.
    for (const std::string& bad :
         std::vector<std::string>{hash.substr(1), hash + "0", "../x", "../../x", std::string(64, 'g')}) {
        EXPECT_EQ(error_text(read_commit(state, bad)), "invalid commit hash: " + bad);
    }
    auto ok = read_commit(state, hash);
    ASSERT_TRUE(ok.ok()) << error_text(ok);
    EXPECT_EQ(ok->records, kRecords);
    // Well formed but absent, so this one does reach the file system, and its error ends with the
    // system's own text.
    const std::string missing(64, 'e');
    EXPECT_EQ(error_text(read_commit(state, missing)),
              "commit eeeeeeee not found locally (pull first?): No such file or directory");
}

}  // namespace
