// Errors that callers branch on carry a kind: the database held by another
// connection (InUse) and a remote ref moved since it was read (Conflict).
#include <gtest/gtest.h>

#include <string>

#include "corelib/snapshot_repo/remote.h"
#include "corelib/snapshot_repo/transport.h"
#include "corelib/store/sole_access.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"
#include "tests/cpp/graph_rows_util.h"

namespace {

using namespace qv;

TEST(ErrorKind, ContextKeepsTheKindAndTheText) {
    struct Case {
        Error error;
        ErrorKind kind;
        const char* text;
    } cases[] = {
        {Error("plain"), ErrorKind::Other, "plain"},
        {Error(ErrorKind::InUse, "held").context("outer"), ErrorKind::InUse, "outer: held"},
        {Error(ErrorKind::Conflict, "moved").context("b").context("a"), ErrorKind::Conflict, "a: b: moved"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind, c.kind) << c.text;
        EXPECT_EQ(c.error.to_string(), c.text);
    }
}

TEST(ErrorKind, SoleAccessRefusesAHeldDatabaseAsInUse) {
    testing_graph::TempDir dir;
    auto held = store::CausalStore::open(dir.db());
    ASSERT_TRUE(held.ok()) << held.error().to_string();
    auto pc = held->conn();
    ASSERT_TRUE(pc.ok());
    auto opened = store::SoleAccess::open(dir.db());
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind, ErrorKind::InUse);
    EXPECT_EQ(opened.error().message, store::kDatabaseInUse);
}

TEST(ErrorKind, APathRemoteWhoseRefMovedIsAConflict) {
    testing_graph::TempDir dir;
    cli::commands::git::Remote remote;
    remote.path = dir.path;
    const std::string hash(64, 'a');
    const std::string other(64, 'b');
    Status moved = cli::commands::git::put_remote_ref(remote, hash, other);
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().kind, ErrorKind::Conflict);
    EXPECT_EQ(moved.error().message, cli::commands::git::kRefMoved);
    // Any other failure stays Other.
    EXPECT_EQ(cli::commands::git::put_remote_ref(remote, "not-a-hash", std::nullopt).error().kind, ErrorKind::Other);
}

}  // namespace
