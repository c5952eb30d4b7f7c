// Errors that callers branch on carry a kind: a remote ref moved since it
// was read (Conflict).
#include <gtest/gtest.h>

#include <string>

#include "corelib/snapshot_repo/remote.h"
#include "corelib/snapshot_repo/transport.h"
#include "corelib/util/result.h"
#include "tests/cpp/graph_rows_util.h"

namespace {

using namespace qv;

// Each context() call puts its text in front, so adding "b" and then "a" to "moved" reads "a: b:
// moved", while the kind set at creation stays. An error built from text alone is Other.
TEST(ErrorKind, ContextKeepsTheKindAndTheText) {
    struct Case {
        Error error;
        ErrorKind kind;
        const char* text;
    } cases[] = {
        {Error("plain"), ErrorKind::Other, "plain"},
        {Error(ErrorKind::Conflict, "moved").context("b").context("a"), ErrorKind::Conflict, "a: b: moved"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind, c.kind) << c.text;
        EXPECT_EQ(c.error.to_string(), c.text);
    }
}

TEST(ErrorKind, APathRemoteWhoseRefMovedIsAConflict) {
    testing_graph::TempDir dir;
    cli::commands::git::Remote remote;
    remote.path = dir.path;
    const std::string hash(64, 'a');
    const std::string other(64, 'b');
    // Nothing has been written to the directory, so it holds no ref that could match the expected
    // old value `other`. That mismatch must be reported as a Conflict, which callers can tell from
    // a malformed hash.
    Status moved = cli::commands::git::put_remote_ref(remote, hash, other);
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().kind, ErrorKind::Conflict);
    EXPECT_EQ(moved.error().message, cli::commands::git::kRefMoved);
    // Any other failure stays Other.
    EXPECT_EQ(cli::commands::git::put_remote_ref(remote, "not-a-hash", std::nullopt).error().kind, ErrorKind::Other);
}

}  // namespace
