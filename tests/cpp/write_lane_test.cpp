// Writes waiting for the write lock hold no worker that a search needs.
// Behind a holder of the lock, with more writes waiting than the server has
// workers, a search is answered: over HTTP (open /mcp, /debug/recall, tenant
// /mcp) and over stdio. The writes wait in a lane of their own, on as many
// threads as it has, in the order asked, and land once the holder lets go.
// The holder is a connection of the test: a search that waited for the
// writes could never be answered while the test still holds the lock.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cli/commands/http/http.h"
#include "cli/commands/http/observability.h"
#include "cli/server/call_lanes.h"
#include "cli/server/http/server.h"
#include "cli/server/mcp_http.h"
#include "cli/server/stdio.h"
#include "cli/server/tools.h"
#include "cli/tenant/tenant_pool.h"
#include "cli/tenant/tenant_service.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/sqlite/write_turn.h"
#include "corelib/store/side_writes.h"
#include "corelib/store/store.h"
#include "corelib/util/test_steps.h"
#include "tests/cpp/mcp_clients_util.h"
#include "tests/cpp/support/scoped_env.h"
#include "tests/cpp/support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
namespace http = server::http;
using mcp_clients::answer_text;
using mcp_clients::Json;
using mcp_clients::tool_call;
using testing::TempDir;

constexpr const char* kSeedDecision = "raised the redis pool size";

// A memory file holding one decision, its side writes settled.
void seed(const fs::path& db) {
    fs::create_directories(db.parent_path());
    auto m = memory::Memory::open(db, "core");
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    const std::string done = memory::ops::record_decision(
        *m, {.decision = kSeedDecision, .outcome = "pool latency spiked", .relation = "caused", .task_tag = "ops"});
    ASSERT_TRUE(done.starts_with("\u2705")) << done;
    m->reset();
    store::settle_all_side_writes();
}

// A connection of this process holding the write lock of `db` (it took its
// turn, so writers queue behind it) until let_go().
class LockHolder {
public:
    explicit LockHolder(const fs::path& db) {
        auto conn = store::open_plain_connection(db);
        EXPECT_TRUE(conn.ok());
        if (conn.ok()) conn_.emplace(std::move(conn).value());
        EXPECT_TRUE(conn_ && conn_->exec("BEGIN IMMEDIATE").ok());
    }
    ~LockHolder() { let_go(); }
    void let_go() {
        if (conn_) {
            EXPECT_TRUE(conn_->exec("ROLLBACK").ok());
        }
        conn_.reset();
    }

private:
    std::optional<sqlite::Connection> conn_;
};

// Counts the threads on which a write call started.
class WriteCalls {
public:
    WriteCalls() {
        steps::set_hook_for_tests([this](std::string_view step) {
            if (step != server::kStepWriteCall) return;
            std::lock_guard lock(mu_);
            threads_.insert(std::this_thread::get_id());
            changed_.notify_all();
        });
    }
    ~WriteCalls() { steps::set_hook_for_tests(nullptr); }
    // True once write calls run on `n` threads (false after a bound only a
    // broken server reaches).
    bool wait_for(size_t n) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return threads_.size() >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    std::set<std::thread::id> threads_;
};

// `pad` makes the message a long one (call_lanes.h).
Json record_args(int k, const std::string& pad = "") {
    return {{"decision", fmt::format("queued write {}{}", k, pad)},
            {"outcome", fmt::format("outcome {}", k)},
            {"relation", "caused"},
            {"task_tag", "lane"}};
}

// A query of `pad` length past the words that find the seeded decision.
std::string search_query(const std::string& pad) { return "redis pool" + pad; }

// The edge id a record_decision answer names ("... id: N)").
int64_t recorded_id(const std::string& text) {
    const size_t at = text.find("id: ");
    EXPECT_NE(at, std::string::npos) << text;
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + 4));
}

size_t threads_of_this_process() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

constexpr size_t kHttpWorkers = 2;
constexpr const char* kToken = "lane-token";

// An HTTP server over `routes` with kHttpWorkers workers in each lane.
struct Serving : testing_http::Serving {
    explicit Serving(http::Router routes)
        : testing_http::Serving(
              std::move(routes),
              {.io_threads = 2, .workers = kHttpWorkers, .long_workers = kHttpWorkers, .write_workers = kHttpWorkers}) {
    }
};

// Over HTTP, in the open mode and in the tenant mode, with short messages
// and with long ones (decoded in the long lane, which hands the writes on):
// more record_decision calls than the server has workers wait behind the
// holder, and a search (and in the open mode the recall debugging route) is
// answered meanwhile; every write then lands.
TEST(WriteLane, HttpSearchesAnswerBehindMoreWaitingWritesThanWorkers) {
    struct Front {
        const char* name;
        bool tenant;
        bool long_messages;
    };
    const Front fronts[] = {{"open", false, false},
                            {"open, long messages", false, true},
                            {"tenant", true, false},
                            {"tenant, long messages", true, true}};
    for (const Front& front : fronts) {
        SCOPED_TRACE(front.name);
        const std::string pad = front.long_messages ? std::string(server::kLongCallBytes, ' ') : "";
        testing::IsolatedSettings settings;
        TempDir dir;
        const fs::path main_db = dir / "main.db";
        const fs::path tenants = dir / "tenants";
        const fs::path held = front.tenant ? tenants / tenant::tenant_db_file_name("north") : main_db;
        seed(main_db);
        seed(held);
        auto store = store::CausalStore::open(main_db);
        ASSERT_TRUE(store.ok());
        const auto hosts = server::AllowedHosts::with_builtin(std::nullopt);
        http::Router routes;
        std::string headers;
        if (front.tenant) {
            std::ofstream(dir / "tokens.json") << fmt::format(R"({{"{}":"north"}})", kToken);
            routes.add(tenant::TenantService(tenant::TenantTokens::load(dir / "tokens.json"),
                                             std::make_shared<tenant::TenantPool>(tenants, 4),
                                             server::McpHttpService(hosts))
                           .route());
            headers = fmt::format("Authorization: Bearer {}\r\n", kToken);
        } else {
            routes.add(server::McpHttpService(hosts).route(cli::commands::misc::mcp_session_factory(*store)));
            routes.merge(cli::commands::misc::observability_router(
                *store, memory::Memory::create(*store, std::string(server::kTransportHttp)), std::nullopt, hosts));
        }
        Serving srv(std::move(routes));

        LockHolder holder(held);
        WriteCalls waits;
        constexpr int kWrites = kHttpWorkers + 3;
        std::vector<std::unique_ptr<mcp_clients::HttpClient>> writers;
        for (int k = 0; k < kWrites; ++k) {
            writers.push_back(std::make_unique<mcp_clients::HttpClient>(srv.port(), headers));
            writers.back()->post(tool_call(k, "record_decision", record_args(k, pad)));
        }
        ASSERT_TRUE(waits.wait_for(kHttpWorkers));

        mcp_clients::HttpClient searcher(srv.port(), headers);
        searcher.post(tool_call(100, "search_memory", {{"query", search_query(pad)}}));
        const Json found = searcher.reply();
        ASSERT_FALSE(found.is_null()) << "the search waited behind the writes";
        EXPECT_NE(answer_text(found).find(kSeedDecision), std::string::npos) << found.dump();
        if (!front.tenant) {
            searcher.get("/debug/recall?query=redis+pool" + std::string(pad.size(), '+'));
            const auto [status, body] = searcher.raw_reply();
            EXPECT_EQ(status, 200) << "the recall debugging route waited behind the writes";
            EXPECT_NE(body.find(kSeedDecision), std::string::npos) << body;
        }

        holder.let_go();
        for (int k = 0; k < kWrites; ++k) {
            const Json reply = writers[k]->reply();
            ASSERT_FALSE(reply.is_null());
            EXPECT_TRUE(answer_text(reply).starts_with("\u2705 Recorded")) << reply.dump();
        }
    }
}

// Over stdio, with one worker and with three: more writes than workers wait
// behind the holder, a search sent after them is answered, and the writes
// take no more threads than the lane has. Once the holder goes every write
// lands; with one worker, in the order asked.
TEST(WriteLane, StdioSearchAnswersBehindMoreWaitingWritesThanWorkers) {
    std::signal(SIGPIPE, SIG_IGN);
    for (const size_t workers : {size_t{1}, size_t{3}}) {
        SCOPED_TRACE(fmt::format("{} workers", workers));
        testing::IsolatedSettings settings;
        TempDir dir;
        seed(dir / "m.db");
        auto memory = memory::Memory::open(dir / "m.db", std::string(server::kTransportStdio));
        ASSERT_TRUE(memory.ok());
        mcp_clients::PipeSession session([memory = *memory, workers](int in, int out) {
            return server::serve_stdio(server::MemoryServer(memory, server::kTransportStdio), in, out, workers);
        });
        std::optional<LockHolder> holder;  // goes before the session, which answers the writes first
        session.send(mcp_clients::kInitialize);
        ASSERT_FALSE(session.read_reply().is_null());
        // Once a request was answered in the loop, its workers have started.
        session.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
        ASSERT_FALSE(session.read_reply().is_null());
        const size_t threads_before = threads_of_this_process();

        holder.emplace(dir / "m.db");
        WriteCalls waits;
        const int writes = static_cast<int>(workers) + 3;
        for (int k = 0; k < writes; ++k) session.send(tool_call(10 + k, "record_decision", record_args(k)));
        ASSERT_TRUE(waits.wait_for(workers));
        session.send(tool_call(100, "search_memory", {{"query", "redis pool"}}));
        const Json found = session.read_reply();
        ASSERT_FALSE(found.is_null()) << "the search waited behind the writes";
        ASSERT_EQ(found["id"], 100) << found.dump();
        EXPECT_NE(answer_text(found).find(kSeedDecision), std::string::npos) << found.dump();
        // The writes were read before the search: each has its place in the
        // lane, and no thread of its own (one more may be the side writer).
        EXPECT_LE(threads_of_this_process(), threads_before + workers + 1);

        holder->let_go();
        std::vector<int64_t> ids(writes, -1);
        for (int k = 0; k < writes; ++k) {
            const Json reply = session.read_reply();
            ASSERT_FALSE(reply.is_null());
            const std::string text = answer_text(reply);
            ASSERT_TRUE(text.starts_with("\u2705 Recorded")) << text;
            ids[reply["id"].get<int>() - 10] = recorded_id(text);
        }
        if (workers == 1) {
            for (int k = 1; k < writes; ++k) EXPECT_LT(ids[k - 1], ids[k]) << "write " << k;
        }
        EXPECT_TRUE(session.finish().ok());
    }
}

// What a call waited for a worker counts against the one bound of its wait
// for the write lock: a write asked a whole bound ago fails at once behind
// the holder, with the write's own failure; with the lock free it lands.
TEST(WriteLane, TimeQueuedForAWorkerCountsAgainstTheBound) {
    testing::IsolatedSettings settings;
    TempDir dir;
    seed(dir / "m.db");
    auto memory = memory::Memory::open(dir / "m.db", std::string(server::kTransportHttp));
    ASSERT_TRUE(memory.ok());
    const server::MemoryServer mcp(*memory, server::kTransportHttp);
    const Json params = {{"name", "record_decision"}, {"arguments", record_args(1)}};
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "held" : "free");
        std::optional<LockHolder> holder;
        if (held) holder.emplace(dir / "m.db");
        auto answered = std::async(std::launch::async, [&] {
            server::RequestContext ctx{1, nullptr, std::chrono::steady_clock::now() - sqlite::kWriteTurnBound};
            return mcp.handle_request("tools/call", params, ctx);
        });
        const bool at_once = answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        holder.reset();
        EXPECT_TRUE(at_once) << "the write waited a bound afresh";
        const auto reply = answered.get();
        ASSERT_TRUE(reply.result.has_value());
        const std::string text = (*reply.result)["content"][0]["text"].get<std::string>();
        EXPECT_TRUE(text.starts_with(held ? "\u274c Failed to record" : "\u2705 Recorded")) << text;
    }
}

}  // namespace
}  // namespace qv
