/*
 * Checks that FileName::of gives SQLite a name it opens as a plain file, first by comparing the
 * strings, then by creating and vacuuming real databases. The second part needs the fixture: it
 * moves the whole process into a new directory, so that relative names land where entries() looks.
 * Each file found there is then reopened by its absolute path to prove that it holds the row.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "corelib/sqlite/file_name.h"
#include "corelib/sqlite/sqlite.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qv::sqlite::Connection;
using qv::sqlite::FileName;

// Runs the test in a fresh directory: the names below are relative.
class SqliteFileNameInDir : public ::testing::Test {
protected:
    SqliteFileNameInDir() : before_(fs::current_path()) { fs::current_path(tmp_.path()); }
    // Runs before the members are destroyed, so the process has left the directory by the time
    // tmp_ goes.
    ~SqliteFileNameInDir() override { fs::current_path(before_); }

    // Sorted, since directory_iterator gives no fixed order and the result is compared with a
    // sorted list.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(tmp_.path())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    qv::testing::TempDir tmp_{"qv-filename-"};
    fs::path before_;
};

// Names that SQLite would read as a URI, as one of its special names, or
// with URI escapes, each of which must stay the file it spells.
const char* const kLiteralNames[] = {
    "file:m.db", "file:m.db?mode=memory", "file:a%41b#c.db", ":memory:", "FILE:m.db?mode=ro", "q?x=1%#.db",
};

TEST(SqliteFileName, NamesTheFileItSpells) {
    struct Case {
        std::string path;
        std::string name;
    };
    const Case cases[] = {
        {"file:m.db", "./file:m.db"},
        {":memory:", "./:memory:"},
        {"m.db", "./m.db"},
        {"dir/m.db", "./dir/m.db"},
        {"/abs/file:m.db?mode=memory", "/abs/file:m.db?mode=memory"},
    };
    for (const Case& c : cases) {
        auto name = FileName::of(c.path);
        ASSERT_TRUE(name.ok()) << c.path;
        EXPECT_EQ(name->str(), c.name) << c.path;
    }
    // The length of 9 counts the NUL and the four bytes after it; without it the string would end
    // at "a.db" and be accepted.
    auto nul = FileName::of(std::string("a.db\0evil", 9));
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error().to_string(), "database path contains a NUL character");
    auto empty = FileName::of("");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().to_string(), "database path is empty");
}

// Opening (URI flag or not) and VACUUM INTO write the file the path spells,
// and nothing else.
TEST_F(SqliteFileNameInDir, OpensAndVacuumTargetsAreTheLiteralFiles) {
    for (const char* path : kLiteralNames) {
        SCOPED_TRACE(path);
        for (int extra : {0, SQLITE_OPEN_URI}) {
            // The pass before left its files here: CREATE TABLE would fail on the old table, and
            // VACUUM INTO refuses a target that has content.
            for (const std::string& e : entries()) fs::remove(tmp_.path() / e);
            const std::string copy = std::string(path) + ".copy";
            {
                auto conn =
                    Connection::open(FileName::of(path).value(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | extra);
                ASSERT_TRUE(conn.ok()) << conn.error().to_string();
                ASSERT_TRUE(conn->exec("CREATE TABLE t (v); INSERT INTO t VALUES ('kept')").ok());
                auto vacuum = conn->prepare("VACUUM INTO ?1");
                ASSERT_TRUE(vacuum.ok());
                // The target goes through FileName too, as SQLite would otherwise read
                // "file:m.db.copy" as a URI on a connection opened with SQLITE_OPEN_URI.
                ASSERT_TRUE(vacuum->bind(1, FileName::of(copy).value().str()).ok());
                auto done = vacuum->execute();
                ASSERT_TRUE(done.ok()) << done.error().to_string();
            }
            std::vector<std::string> want = {path, copy};
            std::sort(want.begin(), want.end());
            EXPECT_EQ(entries(), want);
            for (const std::string& file : want) {
                // Read-only without the create flag, so a missing file fails here instead of being
                // made empty.
                auto conn = Connection::open(FileName::of(tmp_.path() / file).value(), SQLITE_OPEN_READONLY);
                ASSERT_TRUE(conn.ok()) << conn.error().to_string();
                auto n = conn->query_int64("SELECT COUNT(*) FROM t WHERE v = 'kept'");
                ASSERT_TRUE(n.ok()) << file << ": " << n.error().to_string();
                EXPECT_EQ(*n, 1) << file;
            }
        }
    }
}

}  // namespace
