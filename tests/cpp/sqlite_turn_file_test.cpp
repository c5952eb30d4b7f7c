// The writers' turn file beside a database is used only when it is this
// system's: one of the previous layout (no header) is taken and queued in
// by both layouts; any other file under its name is left byte for byte, and
// the writes go on without turns.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "corelib/sqlite/sqlite.h"
#include "corelib/sqlite/wal_batch_vfs.h"
#include "corelib/sqlite/write_turn.h"
#include "corelib/util/working_file.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

using qv::sqlite::Connection;
namespace fs = std::filesystem;

Connection open_db(const fs::path& db) {
    auto c = Connection::open(qv::sqlite::FileName::of(db).value(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              qv::sqlite::wal_batch_vfs_name());
    EXPECT_TRUE(c.ok()) << c.error().to_string();
    Connection conn = std::move(c).value();
    EXPECT_TRUE(conn.exec("PRAGMA journal_mode=WAL").ok());
    EXPECT_TRUE(conn.busy_timeout(5000).ok());
    return conn;
}

void exec(Connection& c, const std::string& sql) {
    auto st = c.exec(sql);
    ASSERT_TRUE(st.ok()) << st.error().to_string() << " in " << sql;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

uint64_t u64_at(const std::string& bytes, size_t at) {
    uint64_t v = 0;
    if (bytes.size() >= at + 8) std::memcpy(&v, bytes.data() + at, 8);
    return v;
}

// A turn file as the previous layout leaves it: no header, the next ticket
// at bytes 8..15, and the record of ticket 4 in its slot (from byte 64).
std::string previous_layout() {
    std::string bytes(64 + 5 * 64, '\0');
    const uint64_t next = 5;
    const uint64_t ticket = 4;
    const int32_t pid = 4242;
    std::memcpy(bytes.data() + 8, &next, 8);
    std::memcpy(bytes.data() + 64 + 4 * 64, &ticket, 8);
    std::memcpy(bytes.data() + 64 + 4 * 64 + 8, &pid, 4);
    std::memcpy(bytes.data() + 64 + 4 * 64 + 12, "sleep", 5);
    return bytes;
}

class TurnFile : public ::testing::Test {
protected:
    void SetUp() override {
        Connection setup = open_db(db_);
        exec(setup, "CREATE TABLE t (k INTEGER PRIMARY KEY)");
    }

    // A write through the VFS while another connection holds the write
    // lock's turn; returns how many tickets the turn file shows held then.
    size_t write_beside_a_holder() {
        Connection holder = open_db(db_);
        exec(holder, "BEGIN IMMEDIATE; INSERT INTO t DEFAULT VALUES");
        const size_t queued = qv::sqlite::write_turn_queue_for_tests(db_);
        exec(holder, "COMMIT");
        Connection writer = open_db(db_);
        exec(writer, "BEGIN IMMEDIATE; INSERT INTO t DEFAULT VALUES; COMMIT");
        return queued;
    }

    int64_t rows() {
        Connection c = open_db(db_);
        return c.query_int64("SELECT COUNT(*) FROM t").value();
    }

    qv::testing::TempDir dir_{"qv-turn-file-"};
    fs::path db_ = dir_.path() / "m.db";
    fs::path turn_ = dir_.path() / "m.db-turn";
};

TEST_F(TurnFile, OneOfThePreviousLayoutIsTakenAndQueuedIn) {
    std::ofstream(turn_, std::ios::binary) << previous_layout();
    Connection keep = open_db(db_);  // the turn file outlives the writes
    EXPECT_EQ(write_beside_a_holder(), 1u);
    const std::string after = read(turn_);
    EXPECT_EQ(after.substr(0, 8), std::string(qv::files::kTurnMagic));
    EXPECT_EQ(u64_at(after, 8), 7u);  // tickets 5 and 6 taken after the previous layout's
    EXPECT_EQ(after.substr(64 + 4 * 64, 64), previous_layout().substr(64 + 4 * 64, 64));
    EXPECT_EQ(u64_at(after, 64 + 6 * 64), 6u);
    EXPECT_EQ(rows(), 2);
}

TEST_F(TurnFile, AnyOtherFileUnderItsNameIsLeftAndWritesGoOnWithoutTurns) {
    std::string near_miss = previous_layout();
    near_miss[20] = 'x';  // a byte the previous layout never wrote
    const std::string cases[] = {near_miss, "SQLite format 3" + std::string(1, '\0') + "of a memory named m.db-turn",
                                 "a user's notes"};
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes.substr(0, 20));
        std::ofstream(turn_, std::ios::binary | std::ios::trunc) << bytes;
        const int64_t before = rows();
        {
            Connection keep = open_db(db_);
            EXPECT_EQ(write_beside_a_holder(), 0u);
        }
        EXPECT_EQ(rows(), before + 2);
        EXPECT_EQ(read(turn_), bytes);  // through the last close too
    }
}

}  // namespace
