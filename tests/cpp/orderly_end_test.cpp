// The orderly ends of a process: the release of a memory by its front end
// (a Python object), the end of a command or the interpreter (a server's
// stop among them). Each closes every connection the process opened on the
// memory, so the database file alone holds every acknowledged write, even
// while the graph prewarm is in the middle of its load; and behind a holder
// of the write lock that was stopped, each ends once the ending wait is
// spent, dropping the side writes still queued with their warnings, however
// long the bound of a wait for the lock is. Nothing here waits for time: a
// prewarm is held in its load by a test step until the end has begun, and
// an end that waited for the stopped holder would never return.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "cli/lib.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/memory/orderly_end.h"
#include "corelib/memory/prewarm.h"
#include "corelib/memory/unified_recall.h"
#include "corelib/store/orderly_end.h"
#include "corelib/store/side_writes.h"
#include "corelib/store/store.h"
#include "corelib/util/test_steps.h"
#include "tests/cpp/raw_http_client_util.h"
#include "tests/cpp/support/log_capture.h"
#include "tests/cpp/support/scoped_env.h"
#include "tests/cpp/support/stopped_holder.h"
#include "tests/cpp/support/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::StoppedHolder;
using testing::TempDir;
namespace fs = std::filesystem;
namespace ops = memory::ops;
using MemoryPtr = std::shared_ptr<memory::Memory>;

constexpr const char* kLastDecision = "moved the last queue onto its own host";
constexpr std::string_view kAuditWarning = "recall audit write failed (recall unaffected)";

// The files SQLite and this system keep beside a database while it is open.
std::vector<std::string> working_files(const fs::path& db) {
    std::vector<std::string> found;
    for (const char* suffix : {"-wal", "-shm", "-turn", "-feed"}) {
        if (fs::exists(fs::path(db.string() + suffix))) found.push_back(suffix);
    }
    return found;
}

// Decisions whose text is `text`, read from a copy of the database file
// alone (what a user who copies, backs up or syncs it gets).
int64_t decisions_in_copy_of(const fs::path& db, const fs::path& copy, const std::string& text) {
    fs::copy_file(db, copy, fs::copy_options::overwrite_existing);
    sqlite3* conn = nullptr;
    int64_t n = -1;
    if (sqlite3_open_v2(copy.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(conn, "SELECT COUNT(*) FROM chunks WHERE text = ?", -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, text.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(conn);
    return n;
}

bool on_prewarm_thread() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string_view(name) == memory::kPrewarmThreadName;
}

// Holds the prewarm thread at its first look at the end, inside its load,
// until an end begins; an end begins only once the prewarm is held there.
class PrewarmHeldInItsLoad {
public:
    PrewarmHeldInItsLoad() {
        steps::set_hook_for_tests([this](std::string_view step) {
            std::unique_lock lock(mu_);
            if (step == store::kStepStoreEnded) {
                cv_.wait(lock, [&] { return held_; });
                ended_ = true;
                cv_.notify_all();
            } else if (step == store::kStepEndLook && on_prewarm_thread() && !held_) {
                held_ = true;
                cv_.notify_all();
                cv_.wait(lock, [&] { return ended_; });
            }
        });
    }
    ~PrewarmHeldInItsLoad() { steps::set_hook_for_tests(nullptr); }
    void wait_until_held() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return held_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
    bool ended_ = false;
};

// A forked child running the command line (cli::run) on `args`, its
// standard input read from `input`, its standard error kept. The settings
// of the test's environment are the child's; so are the seams set in
// `prepare`, which runs in the child first.
class CommandLine {
public:
    CommandLine(std::vector<std::string> args, const fs::path& input, const std::function<void()>& prepare) {
        int err[2];
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int in = ::open(input.c_str(), O_RDONLY);
            const int out = ::open("/dev/null", O_WRONLY);
            if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(99);
            prepare();
            ::_exit(cli::run(std::move(args)));
        }
        ::close(err[1]);
        err_ = err[0];
    }
    ~CommandLine() {
        if (err_ >= 0) ::close(err_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    // Its standard error so far, read until it holds `wanted` or ends.
    const std::string& read_until(std::string_view wanted) {
        char buf[4096];
        while (text_.find(wanted) == std::string::npos) {
            const ssize_t n = ::read(err_, buf, sizeof buf);
            if (n <= 0) break;
            text_.append(buf, static_cast<size_t>(n));
        }
        return text_;
    }
    void signal(int sig) { EXPECT_EQ(::kill(pid_, sig), 0); }
    // Waits for it to end: its exit code (-1 when it did not exit), with
    // its whole standard error.
    int wait() {
        char buf[4096];
        for (ssize_t n; (n = ::read(err_, buf, sizeof buf)) > 0;) text_.append(buf, static_cast<size_t>(n));
        int status = -1;
        EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& err() const { return text_; }

private:
    pid_t pid_ = -1;
    int err_ = -1;
    std::string text_;
};

class OrderlyEnd : public ::testing::Test {
protected:
    void SetUp() override {
        embed::testing::reinit();
        // Enough rows that a graph load looks at the end more than once.
        auto m = memory::Memory::open(dir_ / "seed.db", "core");
        ASSERT_TRUE(m.ok()) << m.error().to_string();
        for (int i = 0; i < 200; ++i) {
            const std::string done =
                ops::record_decision(*m, {.decision = "raised the redis pool size " + std::to_string(i),
                                          .outcome = "pool latency spiked under load " + std::to_string(i),
                                          .relation = "caused",
                                          .task_tag = "ops"});
            ASSERT_TRUE(done.starts_with("\u2705")) << done;
        }
    }
    void TearDown() override {
        store::set_ending_wait_for_tests(-1ms);
        embed::testing::reinit();
    }
    // A fresh copy of the seeded memory, closed: the file alone.
    fs::path copy(const std::string& name) {
        store::settle_all_side_writes();
        fs::copy_file(dir_ / "seed.db", dir_ / name);
        EXPECT_EQ(working_files(dir_ / name), std::vector<std::string>{});
        return dir_ / name;
    }

    testing::IsolatedSettings settings_;
    TempDir dir_;
};

// How a front end ends a memory it opened.
struct Ending {
    const char* name;
    std::function<void(MemoryPtr)> end;
};

const Ending kEndings[] = {
    // The release of a Python object.
    {"release", [](MemoryPtr m) { memory::release_at_end(std::move(m)); }},
    // A handle let go of plainly, then the end of the command or of the
    // interpreter (the stop of a server is a command's end).
    {"end of the process",
     [](MemoryPtr m) {
         m.reset();
         memory::end_process();
     }},
};

// Right after a write, with the prewarm in the middle of its load: the end
// stops the prewarm and closes every connection, so nothing stays beside
// the file and a copy of the file alone holds the write.
TEST_F(OrderlyEnd, EndsLeaveTheFileAloneHoldingTheLastWriteWhileThePrewarmLoads) {
    for (const Ending& ending : kEndings) {
        SCOPED_TRACE(ending.name);
        const fs::path db = copy(std::string(ending.name) + ".db");
        {
            PrewarmHeldInItsLoad held;
            auto s = store::CausalStore::open_for_prewarm(db);
            ASSERT_TRUE(s.ok()) << s.error().to_string();
            MemoryPtr m = memory::Memory::create(std::move(s).value(), "core");
            ASSERT_TRUE(memory::start_prewarm(m));
            held.wait_until_held();
            const std::string done = ops::record_decision(
                m,
                {.decision = kLastDecision, .outcome = "the queue drained", .relation = "caused", .task_tag = "ops"});
            ASSERT_TRUE(done.starts_with("\u2705")) << done;
            ending.end(std::move(m));
        }
        EXPECT_EQ(working_files(db), std::vector<std::string>{});
        EXPECT_EQ(decisions_in_copy_of(db, dir_ / "alone.db", kLastDecision), 1);
    }
}

// Behind a holder of the write lock that was stopped, a memory that
// searched ends once the ending wait is spent (here at once), whatever the
// bound of a wait for the lock (the constant's ten minutes here): the audit
// row its search queued is dropped with its warning, and every connection of
// the memory is closed all the same.
TEST_F(OrderlyEnd, EndsBehindAStoppedHolderDropTheQueuedSideWritesWithTheirWarnings) {
    store::set_ending_wait_for_tests(0ms);
    for (const Ending& ending : kEndings) {
        SCOPED_TRACE(ending.name);
        const fs::path db = copy(std::string(ending.name) + "-held.db");
        auto s = store::CausalStore::open(db);
        ASSERT_TRUE(s.ok()) << s.error().to_string();
        const store::PoolClosed closed = s->pool()->closed();
        MemoryPtr m = memory::Memory::create(std::move(s).value(), "core");
        testing::LogCapture logs("warn");
        StoppedHolder holder(db);
        EXPECT_NE(ops::search_memory(m, {.query = "redis pool latency"}).find("redis"), std::string::npos);
        ending.end(std::move(m));
        EXPECT_EQ(logs.events(std::string(memory::kMsgAuditFailed) + db.string() + ": database is locked").size(), 1u);
        EXPECT_TRUE(closed->load());
        holder.go();
        auto after = store::CausalStore::open(db);
        ASSERT_TRUE(after.ok());
        auto pc = after->conn();
        ASSERT_TRUE(pc.ok());
        EXPECT_EQ(*(*pc)->query_int64("SELECT COUNT(*) FROM recall_audit"), 0);
    }
}

// The servers of the command line behind the same stopped holder: the
// stdio server at the end of its input, the HTTP server at SIGTERM, each
// after one search, end with the code of an orderly stop and say what they
// dropped.
TEST_F(OrderlyEnd, ServersBehindAStoppedHolderStopAtTheEndingWait) {
    const fs::path db = copy("served.db");
    testing::ScopedEnv env{{"QUORVEL_DB", db.string()}, {"QUORVEL_LOG", "warn"}, {"QUORVEL_LOG_FORMAT", "json"}};
    const auto prepare = [] { store::set_ending_wait_for_tests(0ms); };
    const fs::path session = dir_ / "session.jsonl";
    {
        std::FILE* f = std::fopen(session.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(
            R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
            "\n"
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_memory","arguments":{"query":"redis pool latency"}}})"
            "\n",
            f);
        std::fclose(f);
    }
    StoppedHolder holder(db);
    {
        SCOPED_TRACE("stdio, input closed");
        CommandLine stdio({}, session, prepare);
        EXPECT_EQ(stdio.wait(), 0) << stdio.err();
        EXPECT_NE(stdio.err().find(kAuditWarning), std::string::npos) << stdio.err();
    }
    {
        SCOPED_TRACE("http, SIGTERM");
        CommandLine http({"http", "--host", "127.0.0.1", "--port", "0"}, "/dev/null", prepare);
        std::smatch port;
        const std::string banner = http.read_until("Health check");
        ASSERT_TRUE(std::regex_search(banner, port, std::regex("Listening on http://127.0.0.1:([0-9]+)/mcp")))
            << banner;
        {
            testing_http::Client client(static_cast<uint16_t>(std::stoi(port[1])));
            client.send("GET /debug/recall?query=redis%20pool HTTP/1.1\r\nHost: 127.0.0.1:" + port[1].str() +
                        "\r\nConnection: close\r\n\r\n");
            EXPECT_TRUE(client.response().starts_with("HTTP/1.1 200")) << http.err();
        }
        http.signal(SIGTERM);
        EXPECT_EQ(http.wait(), 0) << http.err();
        EXPECT_NE(http.err().find(kAuditWarning), std::string::npos) << http.err();
    }
}

// A stdio server whose input closes before "initialize" fails the handshake
// as it always has, and closes the memory in order all the same, its
// prewarm stopped in the middle of its load.
TEST_F(OrderlyEnd, AStdioServerWhoseInputClosesBeforeInitializeClosesTheFile) {
    const fs::path db = copy("unused.db");
    testing::ScopedEnv env{{"QUORVEL_DB", db.string()}};
    // The prewarm held in its load until the end of the process begins
    // (leaked: the child ends with _exit).
    CommandLine stdio({}, "/dev/null", [] { (void)new PrewarmHeldInItsLoad(); });
    EXPECT_EQ(stdio.wait(), 1);
    EXPECT_NE(stdio.err().find("MCP server error: connection closed: initialize request"), std::string::npos)
        << stdio.err();
    EXPECT_EQ(working_files(db), std::vector<std::string>{});
}

}  // namespace
}  // namespace qv
