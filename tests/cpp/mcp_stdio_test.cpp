#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "cli/server/stdio.h"
#include "tests/cpp/echo_operations_util.h"
#include "tests/cpp/mcp_clients_util.h"
#include "tests/cpp/support/log_capture.h"

namespace {

using namespace qv;
using Json = json::Json;

const char* kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

std::string call_line(int id, const char* tool, const char* args) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})",
                       id, tool, args);
}

struct Served {
    Status status;
    std::vector<Json> replies;  // in the order written
};

std::vector<Json> parse_lines(const std::string& out) {
    std::vector<Json> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) v.push_back(Json::parse(line));
    return v;
}

std::string read_all(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    ::lseek(fd, 0, SEEK_SET);
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

// Input from a regular file, output to a regular file.
Served serve_text(const std::string& input, std::shared_ptr<server::Operations> ops = mcp_test::echo_operations()) {
    FILE* in = std::tmpfile();
    FILE* out = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    std::fflush(in);
    std::rewind(in);
    Status st =
        server::serve_stdio(server::MemoryServer(nullptr, server::kTransportStdio, ops), fileno(in), fileno(out));
    Served r{st, parse_lines(read_all(fileno(out)))};
    std::fclose(in);
    std::fclose(out);
    return r;
}

class McpStdio : public ::testing::Test {
protected:
    void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(McpStdio, HandshakeFailures) {
    const std::string ping = R"({"jsonrpc":"2.0","id":"p","method":"ping"})";
    struct Case {
        std::string input;
        std::string error;  // whole text, or prefix when it ends with ": "
        size_t replies;
    };
    const Case cases[] = {
        {"", "MCP server error: connection closed: initialize request", 0},
        {"\n  \n", "MCP server error: connection closed: initialize request", 0},
        {ping + "\n", "MCP server error: connection closed: initialize request", 1},
        {call_line(1, "trace_cause", "{}") + "\n" + kInit + "\n",
         "MCP server error: expect initialized request, but received: ", 0},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
         "\n",
         "MCP server error: expect initialized request, but received: ", 0},
        {R"({"jsonrpc":"2.0","id":3,"result":{}})"
         "\n",
         "MCP server error: expect initialized request, but received: ", 0},
        {"not json\n", "MCP server error: expect initialized request, but received: not json", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        qv::testing::LogCapture logs;
        Served r = serve_text(c.input);
        ASSERT_FALSE(r.status.ok());
        std::string msg = r.status.error().to_string();
        if (c.error.ends_with(": ")) EXPECT_TRUE(msg.starts_with(c.error)) << msg;
        else EXPECT_EQ(msg, c.error);
        EXPECT_EQ(r.replies.size(), c.replies);
        EXPECT_TRUE(logs.events("MCP server initialized; waiting for shutdown").empty());
        EXPECT_TRUE(logs.events("MCP server shut down").empty());
    }
}

TEST_F(McpStdio, SessionAnswersEveryRequestKind) {
    std::string input = std::string(R"({"jsonrpc":"2.0","id":"p0","method":"ping"})") + "\n" + kInit + "\n" +
                        R"({"jsonrpc":"2.0","id":"L","method":"tools/list","params":{"cursor":"x"}})" + "\n" +
                        call_line(2, "trace_cause", R"({"outcome_description":"boom"})") + "\n" +
                        R"({"jsonrpc":"2.0","id":3,"method":"prompts/get","params":{"name":"x"}})" + "\n" +
                        R"({"jsonrpc":"2.0","id":9,"result":{}})" + "\n" +  // client response: ignored
                        "{broken\n" +                                       // parse error
                        R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +  // late: fine
                        R"({"jsonrpc":"2.0","id":4,"method":"ping"})" + "\n" + call_line(5, "search_memory", "{}") +
                        "\n" + call_line(6, "prediction_report", "{}");  // last line without "\n"
    qv::testing::LogCapture logs;
    Served r = serve_text(input);
    ASSERT_TRUE(r.status.ok()) << r.status.error().to_string();
    std::map<std::string, Json> by_id;
    for (const auto& j : r.replies) {
        EXPECT_EQ(j["jsonrpc"], "2.0");
        by_id[j["id"].dump()] = j;
    }
    ASSERT_EQ(r.replies.size(), 9u);
    EXPECT_EQ(by_id[R"("p0")"]["result"], Json::object());
    EXPECT_EQ(by_id["0"]["result"]["protocolVersion"], "2025-06-18");
    EXPECT_EQ(by_id[R"("L")"]["result"]["tools"].size(), 17u);
    EXPECT_EQ(by_id["2"]["result"]["content"][0]["text"], "trace_cause('boom')");
    EXPECT_EQ(by_id["3"]["error"], Json({{"code", -32601}, {"message", "prompts/get"}}));
    EXPECT_EQ(by_id["null"]["error"]["code"], -32700);
    EXPECT_EQ(by_id["4"]["result"], Json::object());
    EXPECT_EQ(by_id["5"]["error"]["message"], "failed to deserialize parameters: missing field `query`");
    EXPECT_EQ(by_id["6"]["result"]["content"][0]["text"], "prediction_report()");

    auto up = logs.events("MCP server initialized; waiting for shutdown");
    auto down = logs.events("MCP server shut down");
    ASSERT_EQ(up.size(), 1u);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(up[0]["target"], "quorvel_cli::commands::misc");
    EXPECT_EQ(up[0]["level"], "INFO");
    EXPECT_EQ(logs.events("tool call").size(), 2u);
}

// A client that probes "server/discover" first gets an error answer and
// goes on with "initialize".
TEST_F(McpStdio, DiscoverProbeBeforeInitializeIsRefusedNotFatal) {
    Served r = serve_text(std::string(R"({"jsonrpc":"2.0","id":"d","method":"server/discover","params":{}})") + "\n" +
                          kInit + "\n");
    ASSERT_TRUE(r.status.ok()) << r.status.error().to_string();
    ASSERT_EQ(r.replies.size(), 2u);
    EXPECT_EQ(r.replies[0]["error"], Json({{"code", -32601}, {"message", "server/discover"}}));
    EXPECT_EQ(r.replies[1]["result"]["protocolVersion"], "2025-06-18");
}

TEST_F(McpStdio, InitializeThenEndOfInputIsCleanStop) {
    qv::testing::LogCapture logs;
    Served r = serve_text(std::string(kInit) + "\n");
    EXPECT_TRUE(r.status.ok());
    EXPECT_EQ(r.replies.size(), 1u);
    EXPECT_EQ(logs.events("MCP server initialized; waiting for shutdown").size(), 1u);
    EXPECT_EQ(logs.events("MCP server shut down").size(), 1u);
}

// Tool calls still running when the input ends are answered before the
// routine returns.
TEST_F(McpStdio, CallsInFlightAreAnsweredAtEndOfInput) {
    auto ops = mcp_test::echo_operations();
    std::atomic<int> running{0}, peak{0};
    ops->of<memory::ops::TraceCauseParams>() = [&](const memory::ops::MemoryPtr&,
                                                   const memory::ops::TraceCauseParams& args) {
        const std::string& o = args.outcome_description;
        int now = ++running;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {}
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        --running;
        return "done " + o;
    };
    std::string input = std::string(kInit) + "\n";
    const int kCalls = 16;
    for (int i = 1; i <= kCalls; ++i)
        input += call_line(i, "trace_cause", fmt::format(R"({{"outcome_description":"{}"}})", i).c_str()) + "\n";
    Served r = serve_text(input, ops);
    ASSERT_TRUE(r.status.ok());
    std::set<int> answered;
    for (const auto& j : r.replies)
        if (j["id"] != 0) {
            answered.insert(j["id"].get<int>());
            EXPECT_EQ(j["result"]["content"][0]["text"], fmt::format("done {}", j["id"].get<int>()));
        }
    EXPECT_EQ(answered.size(), static_cast<size_t>(kCalls));
    EXPECT_GT(peak.load(), 1);  // calls overlapped on the pool
}

// A session on pipes, served by the session loop with `workers` calls at
// once and threads awake for `spin` after a reply. A trace_cause call for
// "wait" blocks until release(); any other answers at once.
class PipeSession {
public:
    explicit PipeSession(size_t workers, std::chrono::microseconds spin = {})
        : released_(release_.get_future().share()) {
        auto ops = mcp_test::echo_operations();
        ops->of<memory::ops::TraceCauseParams>() = [this](const memory::ops::MemoryPtr&,
                                                          const memory::ops::TraceCauseParams& args) {
            int now = ++running_;
            for (int p = peak_.load(); now > p && !peak_.compare_exchange_weak(p, now);) {}
            // Bounded, so a session that never releases cannot hang the suite.
            if (args.outcome_description == "wait") released_.wait_for(std::chrono::seconds(30));
            --running_;
            return "done " + args.outcome_description;
        };
        server_ = std::make_unique<server::MemoryServer>(nullptr, server::kTransportStdio, ops);
        handler_.handle = [this](const server::jsonrpc::Message& m) {
            server::RequestContext ctx{m.id, nullptr};
            return server_->handle_request(m.method, m.params, ctx);
        };
        handler_.pooled = [](const server::jsonrpc::Message& m) { return m.method == "tools/call"; };
        handler_.on_shutdown = [this] { shut_down_ = true; };
        handler_.workers = workers;
        handler_.spin = spin;
        pipes_.emplace([this](int in, int out) { return server::jsonrpc::serve(in, out, handler_); });
        send(kInit);
        read_reply();
    }
    ~PipeSession() {
        release();
        pipes_.reset();
    }

    void send(const std::string& line) { pipes_->send(line); }
    void call(int id, const char* outcome) {
        send(call_line(id, "trace_cause", fmt::format(R"({{"outcome_description":"{}"}})", outcome).c_str()));
    }
    // The next reply line; null (and a failure) when none comes.
    Json read_reply() {
        Json j = pipes_->read_reply();
        if (j.is_null()) ADD_FAILURE() << "no reply";
        return j;
    }
    void release() {
        if (!released_now_) release_.set_value();
        released_now_ = true;
    }
    void close_input() { pipes_->close_input(); }
    Status finish() { return pipes_->finish(); }
    bool ended() { return pipes_->ended(); }
    int peak() const { return peak_.load(); }
    bool shut_down() const { return shut_down_.load(); }

private:
    std::promise<void> release_;
    std::shared_future<void> released_;
    bool released_now_ = false;
    std::atomic<int> running_{0}, peak_{0};
    std::atomic<bool> shut_down_{false};
    std::unique_ptr<server::MemoryServer> server_;
    server::jsonrpc::SessionHandler handler_;
    std::optional<mcp_clients::PipeSession> pipes_;
};

std::string reply_text(const Json& reply) {
    if (reply.contains("error")) return reply["error"].dump();
    if (reply["result"].contains("content")) return reply["result"]["content"][0]["text"];
    return reply["result"].dump();
}

// Threads sleep at once after a reply, or stay awake longer than any test
// runs: the reading turn then goes to a sleeping thread or to one awake.
const std::chrono::microseconds kSpins[] = {std::chrono::microseconds(0), std::chrono::hours(1)};

// A call that does not end holds up neither other requests nor, while a
// worker is free, other calls; with every worker busy, calls wait their turn
// and never run more at once than there are workers.
TEST(McpSessionLoop, ABlockedCallHoldsUpOnlyWhatMustWait) {
    struct Case {
        size_t workers;
        std::set<std::string> before_release;    // answered while the call is blocked
        std::set<std::string> then;              // a call sent after those, answered while it is blocked
        std::vector<std::string> after_release;  // then, in this order
        int most_at_once;
    };
    const Case cases[] = {
        {2, {"done quick", "{}"}, {"done next"}, {"done wait"}, 2},
        {1, {"{}"}, {}, {"done wait", "done quick", "done next"}, 1},
    };
    for (auto spin : kSpins) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} workers, awake {} us", c.workers, spin.count()));
            PipeSession s(c.workers, spin);
            s.call(1, "wait");
            s.call(2, "quick");
            s.send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
            std::set<std::string> before;
            for (size_t i = 0; i < c.before_release.size(); ++i) before.insert(reply_text(s.read_reply()));
            EXPECT_EQ(before, c.before_release);
            s.call(4, "next");
            std::set<std::string> then;
            for (size_t i = 0; i < c.then.size(); ++i) then.insert(reply_text(s.read_reply()));
            EXPECT_EQ(then, c.then);
            s.release();
            std::vector<std::string> after;
            for (size_t i = 0; i < c.after_release.size(); ++i) after.push_back(reply_text(s.read_reply()));
            EXPECT_EQ(after, c.after_release);
            EXPECT_TRUE(s.finish().ok());
            EXPECT_LE(s.peak(), c.most_at_once);
        }
    }
}

// The end of input does not end serving while a call runs: the calls in
// flight and those waiting for a worker are answered, then serving ends.
TEST(McpSessionLoop, EndOfInputWaitsForCallsInFlight) {
    for (auto spin : kSpins) {
        SCOPED_TRACE(spin.count());
        PipeSession s(1, spin);
        s.call(1, "wait");
        s.call(2, "queued");
        s.close_input();
        EXPECT_FALSE(s.ended());
        EXPECT_FALSE(s.shut_down());
        s.release();
        EXPECT_EQ(reply_text(s.read_reply()), "done wait");
        EXPECT_EQ(reply_text(s.read_reply()), "done queued");
        EXPECT_TRUE(s.finish().ok());
        EXPECT_TRUE(s.shut_down());
        EXPECT_EQ(s.peak(), 1);
    }
}

// Threads poll for the next request only while requests follow replies
// promptly: a late request closes the window and a prompt one opens it again.
TEST(McpSessionLoop, SpinWindowFollowsTheClient) {
    using server::jsonrpc::SpinWindow;
    using std::chrono::microseconds;
    const SpinWindow::Clock::time_point t0{std::chrono::hours(1)};
    struct Step {
        microseconds reply, arrival;  // after t0; the arrival is the next input
        bool awake_after_reply;       // polling just after the next reply
    };
    const std::vector<Step> steps = {
        {microseconds(0), microseconds(500), true},       // prompt: stays open
        {microseconds(1000), microseconds(4000), false},  // 3 ms after a reply: closes
        {microseconds(5000), microseconds(5100), true},   // prompt again: opens
    };
    SpinWindow w(microseconds(2000));
    EXPECT_LT(w.until(), t0);  // no reply yet
    for (const auto& st : steps) {
        w.replied(t0 + st.reply);
        w.arrived(t0 + st.arrival);
        w.replied(t0 + st.arrival + microseconds(10));
        EXPECT_EQ(w.until() > t0 + st.arrival + microseconds(10), st.awake_after_reply) << st.reply.count();
    }
    SpinWindow never(microseconds(0));
    never.replied(t0);
    never.arrived(t0);
    EXPECT_LT(never.until(), t0);
}

// Polling goes on through a slow yield now and then (a quiet machine has
// those) and on a processor given back soon, and stops for a while once a
// polling thread loses most of its time to other threads. Each thread's
// yields count for that thread alone.
TEST(McpSessionLoop, SpinWindowGivesWayToABusyProcessor) {
    using server::jsonrpc::SpinWindow;
    using std::chrono::microseconds;
    const SpinWindow::Clock::time_point t0{std::chrono::hours(1)};
    struct Case {
        const char* name;
        int threads;
        microseconds every, took;  // each thread yields every `every` for `took`
        bool stops;
    };
    const microseconds slow = std::chrono::duration_cast<microseconds>(SpinWindow::kSlowYield) + microseconds(50);
    const Case cases[] = {
        {"quick yields", 1, microseconds(10), microseconds(3), false},
        {"a slow yield now and then", 1, microseconds(2000), slow, false},
        {"two threads each losing 40%", 2, microseconds(2000), microseconds(800), false},
        {"a thread losing 90%", 1, microseconds(2000), microseconds(1800), true},
        {"a thread losing it all", 1, microseconds(3000), microseconds(3000), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpinWindow w(microseconds(2000));
        std::vector<SpinWindow::Yields> threads(static_cast<size_t>(c.threads));
        std::optional<SpinWindow::Clock::time_point> stopped;
        for (auto at = t0; at < t0 + std::chrono::seconds(1) && !stopped; at += c.every) {
            for (int k = 0; k < c.threads && !stopped; ++k) {
                auto before = at + k * c.every / c.threads;
                if (!w.yielded(threads[static_cast<size_t>(k)], before, before + c.took)) stopped = before + c.took;
            }
        }
        ASSERT_EQ(stopped.has_value(), c.stops);
        if (!stopped) continue;
        // No thread polls for a while, even for a client that follows replies
        // closely; once the pause is over, a reply opens the window again.
        w.replied(*stopped);
        w.arrived(*stopped + microseconds(10));
        EXPECT_LT(w.until(), *stopped);
        auto later = *stopped + SpinWindow::kBusyPause + microseconds(10);
        w.replied(later);
        w.arrived(later + microseconds(10));
        EXPECT_GT(w.until(), later);
    }
}

TEST_F(McpStdio, BrokenOutputDuringHandshakeFails) {
    FILE* in = std::tmpfile();
    std::fputs((std::string(kInit) + "\n").c_str(), in);
    std::rewind(in);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    ::close(out[0]);
    Status st = server::serve_stdio(server::MemoryServer(nullptr, server::kTransportStdio), fileno(in), out[1]);
    ::close(out[1]);
    std::fclose(in);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(),
              "MCP server error: Send message error Broken pipe (os error 32), when sending initialize response");
}

// A client that stops reading ends the session even while its input stays open.
TEST_F(McpStdio, BrokenOutputAfterHandshakeEndsServing) {
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    qv::testing::LogCapture logs;
    auto serving = std::async(std::launch::async, [&] {
        return server::serve_stdio(server::MemoryServer(nullptr, server::kTransportStdio, mcp_test::echo_operations()),
                                   in[0], out[1]);
    });
    std::string init = std::string(kInit) + "\n";
    ASSERT_EQ(::write(in[1], init.data(), init.size()), static_cast<ssize_t>(init.size()));
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') {}
    ::close(out[0]);
    std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                       "\n";
    ASSERT_EQ(::write(in[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
    bool ended = serving.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    ::close(in[1]);  // unblocks a hung server so the test can report
    Status st = serving.get();
    ::close(in[0]);
    ::close(out[1]);
    EXPECT_TRUE(ended);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(),
              "MCP server error: Send message error Broken pipe (os error 32), when sending response");
    EXPECT_EQ(logs.events("MCP server shut down").size(), 1u);
}

TEST_F(McpStdio, ReadErrorFails) {
    int dir = ::open("/", O_RDONLY);
    ASSERT_GE(dir, 0);
    FILE* out = std::tmpfile();
    Status st = server::serve_stdio(server::MemoryServer(nullptr, server::kTransportStdio), dir, fileno(out));
    ::close(dir);
    std::fclose(out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), "MCP server error: failed to read standard input: Is a directory (os error 21)");
}

}  // namespace

namespace {

TEST(McpJsonRpc, DecodeClassifiesLines) {
    using qv::server::jsonrpc::Kind;
    struct Case {
        const char* line;
        Kind kind;
        int code;        // for Invalid
        const char* id;  // the id as JSON text
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", Kind::Request, 0, "1"},
        {R"({"jsonrpc":"2.0","id":"a","method":"ping","params":{}})", Kind::Request, 0, "\"a\""},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", Kind::Notification, 0, "null"},
        {R"({"jsonrpc":"2.0","id":4,"result":{}})", Kind::Response, 0, "4"},
        {R"({"jsonrpc":"2.0","id":4,"error":{"code":1,"message":"x"}})", Kind::Response, 0, "4"},
        {"{nope", Kind::Invalid, -32700, "null"},
        {"", Kind::Invalid, -32700, "null"},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", Kind::Invalid, -32600, "null"},
        {R"({"id":7,"method":"ping"})", Kind::Invalid, -32600, "7"},
        {R"({"jsonrpc":"1.0","id":7,"method":"ping"})", Kind::Invalid, -32600, "7"},
        {R"({"jsonrpc":"2.0","id":7,"method":5})", Kind::Invalid, -32600, "7"},
        {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", Kind::Invalid, -32600, "null"},
        {R"({"jsonrpc":"2.0","id":7,"method":"ping","params":"x"})", Kind::Invalid, -32600, "7"},
        {R"({"jsonrpc":"2.0","id":7})", Kind::Invalid, -32600, "7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto m = qv::server::jsonrpc::decode(c.line);
        EXPECT_EQ(m.kind, c.kind);
        EXPECT_EQ(m.id.dump(), c.id);
        if (c.kind == Kind::Invalid) {
            EXPECT_EQ(m.error.code, c.code);
            // The error reply echoes the id it could read.
            auto reply = qv::server::jsonrpc::encode_reply(m.id, {std::nullopt, m.error});
            EXPECT_TRUE(reply.starts_with(std::string(R"({"jsonrpc":"2.0","id":)") + c.id + R"(,"error":{"code":)"));
            EXPECT_TRUE(reply.ends_with("}}\n"));
        }
    }
}

// A line nesting 100000 arrays or objects (in a request or inside a
// notification's params) is answered with a parse error, and serving goes on.
TEST_F(McpStdio, DeepNestingIsAParseErrorAndServingGoesOn) {
    auto nested = [](int levels) {
        std::string s;
        for (int i = 0; i < levels; ++i) s += i % 2 ? R"({"k":)" : "[";
        s += "0";
        for (int i = levels - 1; i >= 0; --i) s += i % 2 ? "}" : "]";
        return s;
    };
    const std::string deep = nested(100000);
    std::string input = std::string(kInit) + "\n" +
                        R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"p":)" + deep + "}}\n" +
                        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + deep + "}\n" +
                        R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"p":)" + nested(200) + "}}\n";
    Served r = serve_text(input);
    ASSERT_TRUE(r.status.ok()) << r.status.error().to_string();
    ASSERT_EQ(r.replies.size(), 4u);
    for (int i : {1, 2}) {
        EXPECT_EQ(r.replies[i]["id"], nullptr);
        EXPECT_EQ(r.replies[i]["error"]["code"], -32700);
        EXPECT_EQ(r.replies[i]["error"]["message"], "Parse error: nesting deeper than 256 levels");
    }
    EXPECT_EQ(r.replies[3]["id"], 2);
    EXPECT_EQ(r.replies[3]["result"], Json::object());
}

// Ids are echoed exactly as sent, also numbers a double cannot hold.
TEST(McpJsonRpc, IdsAreEchoedAsSent) {
    for (const char* id : {"9007199254740993", "18446744073709551615", "18446744073709551616", "-9223372036854775809",
                           "100000000000000000000000", "1.5", "1E3", "\"x\"", "null"}) {
        SCOPED_TRACE(id);
        for (const char* rest : {R"(,"method":"ping"})", R"(,"method":5})"}) {  // request, invalid request
            auto m = server::jsonrpc::decode(std::string(R"({"jsonrpc":"2.0","id":)") + id + rest);
            auto reply = server::jsonrpc::encode_reply(m, server::jsonrpc::Reply::ok(json::OJson::object()));
            EXPECT_TRUE(reply.starts_with(std::string(R"({"jsonrpc":"2.0","id":)") + id + ",")) << reply;
        }
    }
}

}  // namespace
