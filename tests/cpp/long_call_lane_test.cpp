// A client's long call (a pasted log as a query) held mid-work never keeps
// another client's short call waiting, over HTTP and over the session loop
// of the stdio server, with as many long calls held as there are workers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cli/server/call_lanes.h"
#include "cli/server/http/server.h"
#include "cli/server/jsonrpc.h"
#include "cli/server/mcp_http.h"
#include "cli/server/stdio.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/retrieval/seeds.h"
#include "corelib/util/json.h"
#include "corelib/util/test_steps.h"
#include "tests/cpp/mcp_clients_util.h"

namespace {

using namespace qv;
using Json = json::Json;
namespace http = server::http;
using mcp_clients::answer_text;
using mcp_clients::tool_call;

constexpr int kWords = 80;

// A memory whose postings hold more tokens than the keyword stage streams
// at once, so that a query naming them all counts its postings.
std::shared_ptr<memory::Memory> posted_memory() {
    auto opened = memory::Memory::open_in_memory(std::string(server::kTransportHttp));
    EXPECT_TRUE(opened.ok());
    auto m = std::move(opened).value();
    for (int i = 0; i < kWords; ++i) {
        const std::string text = memory::ops::record_decision(m, {.decision = fmt::format("rolled w{} out", i),
                                                                  .outcome = fmt::format("r{} held", i),
                                                                  .relation = "caused",
                                                                  .task_tag = "t"});
        EXPECT_TRUE(text.starts_with("✅")) << text;
    }
    return m;
}

// Every posted word, repeated past the long lane's threshold.
std::string long_query() {
    std::string q;
    while (q.size() <= server::kLongCallBytes)
        for (int i = 0; i < kWords; ++i) q += fmt::format("w{} r{} ", i, i);
    return q;
}

// Holds every caller that reaches the counting step until released.
class CountingHold {
public:
    CountingHold() {
        steps::set_hook_for_tests([this](std::string_view step) {
            if (step != retrieval::kStepCountingPostings) return;
            std::unique_lock lock(mu_);
            ++held_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        });
    }
    ~CountingHold() {
        release();
        steps::set_hook_for_tests(nullptr);
    }
    // True once `n` callers are held (false after a bound that only a
    // broken server reaches).
    bool wait_held(int n) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ >= n; });
    }
    int held() {
        std::lock_guard lock(mu_);
        return held_;
    }
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    int held_ = 0;
    bool released_ = false;
};

// An HTTP server with `workers` workers and as many in its long lane,
// serving /mcp over `memory`, stopped when this goes.
struct Serving : testing_http::Serving {
    Serving(std::shared_ptr<memory::Memory> memory, size_t workers)
        : testing_http::Serving(mcp_routes(std::move(memory)),
                                {.io_threads = 2, .workers = workers, .long_workers = workers}) {}
    static http::Router mcp_routes(std::shared_ptr<memory::Memory> memory) {
        http::Router routes;
        routes.add(server::McpHttpService(server::AllowedHosts::with_builtin(std::nullopt)).route([memory] {
            return server::MemoryServer(memory, server::kTransportHttp);
        }));
        return routes;
    }
};

// Over HTTP, with as many long calls held at the counting step as there are
// long-lane workers (and as many as there are other workers), a short
// search of another client is answered; the long ones then answer in full.
TEST(LongCallLane, HttpShortCallAnswersBesideHeldLongCalls) {
    constexpr size_t kWorkers = 2;
    auto memory = posted_memory();
    const std::string query = long_query();
    for (size_t long_calls = 1; long_calls <= kWorkers; ++long_calls) {
        SCOPED_TRACE(fmt::format("{} long calls", long_calls));
        Serving srv(memory, kWorkers);
        {
            CountingHold hold;
            std::vector<std::unique_ptr<mcp_clients::HttpClient>> longs;
            for (size_t i = 0; i < long_calls; ++i) {
                longs.push_back(std::make_unique<mcp_clients::HttpClient>(srv.port()));
                longs.back()->post(tool_call(static_cast<int>(i), "search_memory", {{"query", query}}));
            }
            ASSERT_TRUE(hold.wait_held(static_cast<int>(long_calls)));

            mcp_clients::HttpClient short_client(srv.port());
            short_client.post(tool_call(99, "search_causal", {{"query", "w7 rolled"}}));
            const Json reply = short_client.reply();
            ASSERT_FALSE(reply.is_null()) << "the short call waited behind the long ones";
            EXPECT_EQ(reply["id"], 99);
            EXPECT_NE(answer_text(reply).find("rolled w7 out"), std::string::npos) << reply.dump();
            EXPECT_EQ(hold.held(), static_cast<int>(long_calls));  // the long calls never got past the step
            // The connections of the long calls keep their charge while they run.
            EXPECT_GE(srv.server->body_bytes_held(), long_calls * query.size());

            hold.release();
            for (auto& c : longs) {
                const Json r = c->reply();
                ASSERT_FALSE(r.is_null());
                EXPECT_TRUE(answer_text(r).starts_with("[unified/")) << r.dump();
            }
        }
    }
}

// A long message of any kind is answered as a short one is, from the long
// lane: a call, a request that is not a call, a notification, a message
// that does not parse.
TEST(LongCallLane, LongMessagesOfEveryKindAreAnswered) {
    auto memory = posted_memory();
    Serving srv(memory, 1);
    const std::string pad(server::kLongCallBytes, ' ');
    struct Case {
        std::string body;
        int status;
        std::string holds;  // in the body
    };
    const std::vector<Case> cases = {
        {tool_call(1, "search_causal", {{"query", "w7 rolled" + pad}}), 200, "rolled w7 out"},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" + pad, 200, "search_causal"},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + pad, 202, ""},
        {"{\"jsonrpc\":" + pad, 400, "Parse error"},
    };
    mcp_clients::HttpClient client(srv.port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 60));
        ASSERT_GT(c.body.size(), server::kLongCallBytes);
        client.post(c.body);
        const auto [status, body] = client.raw_reply();
        EXPECT_EQ(status, c.status) << body;
        EXPECT_NE(body.find(c.holds), std::string::npos) << body;
    }
    EXPECT_EQ(srv.server->body_bytes_held(), 0u);
}

// The same over the stdio server with two workers: two long calls held, a
// short call answered.
TEST(LongCallLane, SessionShortCallAnswersBesideHeldLongCalls) {
    std::signal(SIGPIPE, SIG_IGN);
    mcp_clients::PipeSession session([memory = posted_memory()](int in, int out) {
        return server::serve_stdio(server::MemoryServer(memory, server::kTransportStdio), in, out, 2);
    });
    auto send = [&](const std::string& line) { session.send(line); };
    auto read_reply = [&] { return session.read_reply(); };
    send(mcp_clients::kInitialize);
    ASSERT_FALSE(read_reply().is_null());
    {
        CountingHold hold;
        // The long calls arrive first, with every worker free: they still
        // take the long lane's threads, not the workers.
        send(tool_call(1, "search_memory", {{"query", long_query()}}));
        send(tool_call(2, "search_memory", {{"query", long_query()}}));
        ASSERT_TRUE(hold.wait_held(2));
        send(tool_call(3, "search_causal", {{"query", "w7 rolled"}}));
        send(tool_call(4, "search_causal", {{"query", "r9 held"}}));
        std::set<int> answered;
        for (int i = 0; i < 2; ++i) {
            const Json reply = read_reply();
            ASSERT_FALSE(reply.is_null()) << "a short call waited behind the long ones";
            answered.insert(reply["id"].get<int>());
        }
        EXPECT_EQ(answered, (std::set<int>{3, 4}));
        EXPECT_EQ(hold.held(), 2);
        hold.release();
        for (int i = 0; i < 2; ++i) {
            const Json reply = read_reply();
            ASSERT_FALSE(reply.is_null());
            EXPECT_TRUE(answer_text(reply).starts_with("[unified/")) << reply.dump();
        }
    }
    EXPECT_TRUE(session.finish().ok());
}

}  // namespace
