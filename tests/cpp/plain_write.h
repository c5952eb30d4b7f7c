// A write to a database file as another program makes it: through SQLite's
// own VFS, which records nothing in this system's commit feed.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace qv::testing_rows {

// `busy_ms`: how long it waits for a lock held (SQLite's busy timeout).
inline void write_as_another_program(const std::filesystem::path& db, const std::string& sql, int busy_ms = 0) {
    sqlite3* plain = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &plain, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    if (busy_ms > 0) sqlite3_busy_timeout(plain, busy_ms);
    EXPECT_EQ(sqlite3_exec(plain, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(plain);
}

}  // namespace qv::testing_rows
