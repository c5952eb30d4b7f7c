// The sync server's storage rules (agent ids, the sync root, token files,
// atomic writes) and the handler cases the end-to-end tests cannot stage:
// files damaged on disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli/server/sync/objects.h"
#include "cli/server/sync/refs.h"
#include "cli/server/sync/storage.h"
#include "corelib/snapshot/commit_object.h"
#include "corelib/util/digest.h"
#include "tests/cpp/graph_rows_util.h"
#include "tests/cpp/support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::server::sync;
using qv::testing_graph::TempDir;

void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SyncStorage, AgentIdRule) {
    struct Case {
        std::string id;
        bool valid;
    } cases[] = {
        {"a", true},
        {"Agent_1.x-y", true},
        {"...", true},
        {"-", true},
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"a b", false},
        {"a/b", false},
        {"a\\b", false},
        {"a%2Fb", false},
        {"caf\xc3\xa9", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(valid_agent_id(c.id), c.valid) << c.id;
        EXPECT_EQ(agent_dir("/r", c.id).has_value(), c.valid) << c.id;
    }
    EXPECT_EQ(*agent_dir("/r", "a1"), fs::path("/r/agents/a1"));
}

TEST(SyncStorage, SyncRootSetting) {
    qv::testing::IsolatedSettings settings;
    settings.set("HOME", "/home/q");
    settings.set("QUORVEL_SYNC_ROOT", "  /srv/sync root \t");
    EXPECT_EQ(sync_root(), fs::path("/srv/sync root"));
    settings.set("QUORVEL_SYNC_ROOT", " \t ");
    EXPECT_EQ(sync_root(), fs::path("/home/q/.local/share/quorvel/sync"));
    settings.set("QUORVEL_SYNC_ROOT", std::nullopt);
    settings.set("HOME", std::nullopt);
    EXPECT_EQ(sync_root(), fs::path("./.local/share/quorvel/sync"));
}

TEST(SyncStorage, TokenFilesHoldDigestsAndStillReadPlainTokens) {
    const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::string digest_form = token_file_content(token);
    EXPECT_EQ(digest_form, "sha256:" + digest::to_hex(digest::sha256(token)));

    std::string upper_digits = digest_form;
    for (size_t i = 7; i < upper_digits.size(); ++i) upper_digits[i] = static_cast<char>(std::toupper(upper_digits[i]));
    struct Case {
        std::string stored, presented;
        bool match;
    } cases[] = {
        {digest_form, token, true},
        {digest_form, token + "0", false},
        {digest_form, digest_form, false},  // the file's own text is not the token
        {upper_digits, token, true},
        {"plain-token", "plain-token", true},
        {"plain-token", "plain-toke", false},
        {"sha256:abc", "sha256:abc", true},  // too short for a digest: a plain token
    };
    for (const Case& c : cases) EXPECT_EQ(token_matches(c.stored, c.presented), c.match) << c.stored;

    TempDir dir;
    const fs::path file = dir.path / "token";
    write_file(file, "plain-token\n");
    EXPECT_EQ(read_token_file(file), "plain-token");
    for (const std::string blank : {"", " \n\t", "\xff"}) {
        write_file(file, blank);
        EXPECT_EQ(read_token_file(file), std::nullopt);
    }
    EXPECT_EQ(read_token_file(dir.path / "missing"), std::nullopt);
}

TEST(SyncStorage, WriteAtomicCreatesDirectoriesAndLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path target = dir.path / "sync" / "agents" / "a1" / "token";
    ASSERT_TRUE(write_atomic(target, "one").ok());
    ASSERT_TRUE(write_atomic(target, "two").ok());
    EXPECT_EQ(read_all(target), "two");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), {}), 1);

    // A file where a directory must go: the error, and nothing written.
    write_file(dir.path / "blocked", "x");
    auto failed = write_atomic(dir.path / "blocked" / "main", "y");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(read_all(dir.path / "blocked"), "x");
}

TEST(SyncHandlers, RefIsServedAsStoredAndDamagedFilesAreReadErrors) {
    TempDir dir;
    const fs::path ref = ref_path(*agent_dir(dir.path, "a1"));
    write_file(ref, std::string(64, 'a') + "\n");
    auto res = get_ref(dir.path, "a1");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), std::string(64, 'a') + "\n");

    write_file(ref, "\xff");
    res = get_ref(dir.path, "a1");
    EXPECT_EQ(res.result_int(), 500);
    EXPECT_EQ(res.body(), "read: stream did not contain valid UTF-8");
}

TEST(SyncHandlers, DamagedObjectIsReplacedByAGoodUpload) {
    TempDir dir;
    const std::string records = "{\"n\":1}";
    snapshot::CommitMeta meta;
    meta.hash = snapshot::body_hash(records);
    const std::string object = snapshot::build_commit_object(meta, records);
    const fs::path stored = object_path(*agent_dir(dir.path, "a1"), meta.hash);
    write_file(stored, object.substr(0, object.size() / 2));

    auto res = put_object(dir.path, "a1", meta.hash, object);
    EXPECT_EQ(res.result_int(), 201) << res.body();
    EXPECT_EQ(read_all(stored), object);
}

}  // namespace
