// A client's long call (a pasted log as a query) held mid-work never keeps
// another client's short call waiting, over HTTP and over the session loop
// of the stdio server, with as many long calls held as there are workers.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <future>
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
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/retrieval/seeds.h"
#include "corelib/util/json.h"
#include "corelib/util/test_steps.h"
#include "tests/cpp/raw_http_client_util.h"

namespace {

using namespace qv;
using Json = json::Json;
namespace http = server::http;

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

std::string tool_call(int id, const char* tool, const Json& arguments) {
    return Json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", tool}, {"arguments", arguments}}}}
        .dump();
}

std::string answer_text(const Json& reply) { return reply["result"]["content"][0]["text"].get<std::string>(); }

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

// One HTTP/1.1 connection posting to /mcp.
class McpClient {
public:
    explicit McpClient(uint16_t port) : port_(port), client_(port) {}

    void post(const std::string& body) {
        client_.send(
            fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                        "Content-Length: {}\r\n\r\n{}",
                        port_, body.size(), body));
    }
    // The reply's status and body; status 0 when none comes.
    std::pair<int, std::string> raw_reply() {
        const std::string whole = client_.response();
        if (whole.empty()) return {0, ""};
        return {std::stoi(whole.substr(9, 3)), whole.substr(whole.find("\r\n\r\n") + 4)};
    }
    // The reply's JSON body; null when none comes.
    Json reply() {
        auto [status, body] = raw_reply();
        return status == 0 ? Json(nullptr) : Json::parse(body);
    }

private:
    uint16_t port_;
    testing_http::Client client_;
};

// An HTTP server with `workers` workers and as many in its long lane,
// serving /mcp over `memory`, stopped when this goes.
struct Serving {
    std::unique_ptr<http::Server> server;
    std::thread thread;
    Serving(std::shared_ptr<memory::Memory> memory, size_t workers) {
        http::Router routes;
        routes.add(server::McpHttpService(server::AllowedHosts::with_builtin(std::nullopt)).route([memory] {
            return server::MemoryServer(memory, server::kTransportHttp);
        }));
        auto bound = http::Server::bind("127.0.0.1", 0, std::move(routes),
                                        {.io_threads = 2, .workers = workers, .long_workers = workers});
        EXPECT_TRUE(bound.ok()) << bound.error().to_string();
        server = std::move(bound).value();
        thread = std::thread([s = server.get()] { s->run(); });
    }
    ~Serving() {
        server->stop();
        thread.join();
    }
    uint16_t port() const { return server->port(); }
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
            std::vector<std::unique_ptr<McpClient>> longs;
            for (size_t i = 0; i < long_calls; ++i) {
                longs.push_back(std::make_unique<McpClient>(srv.port()));
                longs.back()->post(tool_call(static_cast<int>(i), "search_memory", {{"query", query}}));
            }
            ASSERT_TRUE(hold.wait_held(static_cast<int>(long_calls)));

            McpClient short_client(srv.port());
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
    McpClient client(srv.port());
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

// The same over the session loop of the stdio server, set as serve_stdio
// sets it, with two workers: two long calls held, a short call answered.
TEST(LongCallLane, SessionShortCallAnswersBesideHeldLongCalls) {
    std::signal(SIGPIPE, SIG_IGN);
    auto memory = posted_memory();
    server::MemoryServer mcp(memory, server::kTransportStdio);
    server::jsonrpc::SessionHandler handler;
    handler.handle = [&mcp](const server::jsonrpc::Message& m) {
        server::RequestContext ctx{m.id, nullptr};
        return mcp.handle_request(m.method, m.params, ctx);
    };
    handler.pooled = [](const server::jsonrpc::Message& m) { return m.method == "tools/call"; };
    handler.workers = 2;
    handler.long_call_bytes = server::kLongCallBytes;

    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    auto serving = std::async(std::launch::async, [&] { return server::jsonrpc::serve(in[0], out[1], handler); });
    auto send = [&](const std::string& line) {
        const std::string l = line + "\n";
        ASSERT_EQ(::write(in[1], l.data(), l.size()), static_cast<ssize_t>(l.size()));
    };
    std::string buf;
    auto read_reply = [&]() -> Json {
        for (;;) {
            if (const size_t nl = buf.find('\n'); nl != std::string::npos) {
                Json j = Json::parse(buf.substr(0, nl));
                buf.erase(0, nl + 1);
                return j;
            }
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 30000) != 1) return nullptr;
            char chunk[4096];
            const ssize_t n = ::read(out[0], chunk, sizeof chunk);
            if (n <= 0) return nullptr;
            buf.append(chunk, static_cast<size_t>(n));
        }
    };
    send(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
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
    ::close(in[1]);
    EXPECT_TRUE(serving.get().ok());
    for (int fd : {in[0], out[0], out[1]}) ::close(fd);
}

}  // namespace
