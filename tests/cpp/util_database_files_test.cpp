// The files of a database that an output may not land on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "corelib/util/database_files.h"
#include "corelib/util/files.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

TEST(UtilDatabaseFiles, RefusesTheDatabaseItsCompanionsAndItsStateDirectory) {
    const qv::testing::TempDir tmp("qv-dbfiles-");
    const fs::path dir = tmp.path();
    const fs::path db = dir / "a.db";
    ASSERT_TRUE(files::replace_file(db, "db").ok());
    // The -wal and -shm files are never made, so their rows below show a refusal by name alone.
    fs::create_directories(dir / "a.db.qv" / "refs" / "heads");
    fs::create_directory(dir / "sub");
    fs::create_symlink(db, dir / "link.db");
    fs::create_hard_link(db, dir / "hard.db");
    // Stays open for the whole test, so that /proc/self/fd/N in the table names the database by
    // descriptor.
    files::Fd held(::open(db.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(held.fd, 0);

    const std::string over = "refusing to write over the database " + db.string();
    const std::string into =
        "refusing to write into " + db.string() + ".qv, the state directory of the database " + db.string();
    struct Case {
        fs::path out;
        std::string error;  // empty: allowed
    };
    // The rows expecting `over` reach a.db in different ways: directly, through "..", by symbolic
    // link, by hard link (same inode, another name) and by descriptor. The state directory is
    // refused at any depth, even below "new", which does not exist. Names that merely start alike,
    // a.db.qvx and a.db-walnut, are allowed, and so is the directory holding the database.
    const Case cases[] = {
        {db, over},
        {dir / "sub" / ".." / "a.db", over},
        {dir / "link.db", over},
        {dir / "hard.db", over},
        {"/proc/self/fd/" + std::to_string(held.fd), over},
        {dir / "a.db-wal",
         "refusing to write over " + db.string() + "-wal, a companion of the database " + db.string()},
        {dir / "a.db-shm",
         "refusing to write over " + db.string() + "-shm, a companion of the database " + db.string()},
        {dir / "a.db.qv", into},
        {dir / "a.db.qv" / "refs" / "heads" / "main", into},
        {dir / "a.db.qv" / "new" / "deeper.txt", into},
        {dir / "a.db.qvx", ""},
        {dir / "a.db-walnut", ""},
        {dir / "out.jsonl", ""},
        {dir, ""},
    };
    const files::DatabaseFiles own(db);
    for (const auto& c : cases) {
        Status st = own.check_output(c.out);
        // An ok status maps to the empty string, so one comparison checks both the verdict and the
        // exact message.
        EXPECT_EQ(st.ok() ? std::string() : st.error().to_string(), c.error) << c.out;
    }

    // Named through a link, the database is the file the link names, with its own state directory.
    const files::DatabaseFiles through(dir / "link.db");
    EXPECT_FALSE(through.check_output(db).ok());
    EXPECT_FALSE(through.check_output(dir / "a.db-wal").ok());
    EXPECT_FALSE(through.check_output(dir / "a.db.qv" / "HEAD").ok());
    // The state directory spelled after the link's own name is refused too, though only a.db.qv
    // exists on disk.
    EXPECT_FALSE(through.check_output(dir / "link.db.qv" / "HEAD").ok());
    EXPECT_TRUE(through.check_output(dir / "out.jsonl").ok());
}

}  // namespace
