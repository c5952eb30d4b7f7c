// A failure of the database file names the file as it was given, with the
// file system's reason when it tells one, else SQLite's own text after it;
// other failures keep SQLite's text alone.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "corelib/sqlite/file_name.h"
#include "corelib/sqlite/sqlite.h"
#include "corelib/store/store.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

std::string open_error(const fs::path& path) {
    auto store = store::CausalStore::open(path);
    return store.ok() ? "opened" : store.error().to_string();
}

// Runs `sql` on a connection to `path` opened with `flags`.
std::string sql_error(const fs::path& path, int flags, const std::string& sql) {
    auto name = sqlite::FileName::of(path);
    if (!name.ok()) return name.error().to_string();
    auto conn = sqlite::Connection::open(*name, flags);
    if (!conn.ok()) return conn.error().to_string();
    Status st = conn->exec(sql);
    return st.ok() ? "ran" : st.error().to_string();
}

TEST(SqliteFileErrors, NameTheFileAndKeepSqlitesText) {
    const qv::testing::TempDir tmp("qv-file-errors-");
    const fs::path db = tmp / "m.db";
    ASSERT_TRUE(store::CausalStore::open(db).ok());
    const fs::path junk = tmp / "junk.db";
    std::ofstream(junk) << std::string(4096, 'x');
    // Relative: shown as given, not as the "./" name SQLite is handed.
    const std::string relative = "qv-no-such-dir-" + tmp.path().filename().string() + "/m.db";
    const fs::path missing = tmp / "no" / "x.db";

    const struct Case {
        const char* name;
        std::function<std::string()> run;
        std::string error;
    } cases[] = {
        // The file system's reason, and what to do.
        {"missing directory", [&] { return open_error(tmp / "no" / "m.db"); },
         (tmp / "no" / "m.db").string() + ": the folder " + (tmp / "no").string() + " does not exist: make it first"},
        {"relative path", [&] { return open_error(relative); },
         relative + ": the folder " + fs::path(relative).parent_path().string() + " does not exist: make it first"},
        {"a directory", [&] { return open_error(tmp.path()); },
         tmp.path().string() +
             ": is a directory: give the path of a memory's file (a new one is made there when missing)"},
        {"not a database", [&] { return open_error(junk); }, junk.string() + ": file is not a database"},
        {"write on a read-only connection", [&] { return sql_error(db, SQLITE_OPEN_READONLY, "CREATE TABLE t (x)"); },
         db.string() + ": attempt to write a readonly database"},
        {"read of a file that is no database",
         [&] { return sql_error(junk, SQLITE_OPEN_READONLY, "SELECT * FROM sqlite_master"); },
         junk.string() + ": file is not a database"},
        // Not a failure of the file: SQLite's text alone.
        {"statement error", [&] { return sql_error(db, SQLITE_OPEN_READWRITE, "SELECT * FROM nope"); },
         "no such table: nope"},
        // SQLite's message names the file it could not open itself.
        {"VACUUM INTO a missing directory",
         [&] { return sql_error(db, SQLITE_OPEN_READWRITE, "VACUUM INTO '" + missing.string() + "'"); },
         "unable to open database: " + missing.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.error);
    }
    EXPECT_FALSE(fs::exists(tmp / "no"));
}

}  // namespace
