// Clients of the MCP servers for their tests: one HTTP/1.1 connection that
// posts to /mcp, and a session over pipes as the stdio server's host holds
// it. A server that never answers fails the test (after a bound only a
// broken server reaches) instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "corelib/util/json.h"
#include "corelib/util/result.h"
#include "tests/cpp/raw_http_client_util.h"

namespace qv::mcp_clients {

using Json = json::Json;

inline std::string tool_call(int id, const char* tool, const Json& arguments) {
    return Json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", tool}, {"arguments", arguments}}}}
        .dump();
}

// The text of a tool call's answer.
inline std::string answer_text(const Json& reply) { return reply["result"]["content"][0]["text"].get<std::string>(); }

// One HTTP/1.1 connection posting to /mcp, with `headers` (each line ending
// in "\r\n") beside the usual ones.
class HttpClient {
public:
    explicit HttpClient(uint16_t port, std::string headers = {})
        : port_(port), headers_(std::move(headers)), client_(port) {}

    void post(const std::string& body) {
        client_.send(
            fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                        "{}Content-Length: {}\r\n\r\n{}",
                        port_, headers_, body.size(), body));
    }
    void get(const std::string& target) {
        client_.send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", target, port_, headers_));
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
    std::string headers_;
    testing_http::Client client_;
};

// A session over two pipes as the stdio server's host holds it: the server
// runs on a thread of its own from the start, until its input closes (at
// the latest when this goes).
class PipeSession {
public:
    // `serve` serves the session on (input, output) descriptors.
    explicit PipeSession(std::function<Status(int in_fd, int out_fd)> serve) {
        if (::pipe(in_) != 0 || ::pipe(out_) != 0) ADD_FAILURE() << "no pipes";
        serving_ = std::async(std::launch::async, [this, serve = std::move(serve)] { return serve(in_[0], out_[1]); });
    }
    ~PipeSession() {
        close_input();
        if (serving_.valid()) serving_.wait();
        for (int fd : {in_[0], out_[0], out_[1]}) ::close(fd);
    }
    PipeSession(const PipeSession&) = delete;
    PipeSession& operator=(const PipeSession&) = delete;

    void send(const std::string& line) {
        const std::string l = line + "\n";
        ASSERT_EQ(::write(in_[1], l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    // The next reply line; null when none comes.
    Json read_reply() {
        for (;;) {
            if (const size_t nl = buf_.find('\n'); nl != std::string::npos) {
                Json j = Json::parse(buf_.substr(0, nl));
                buf_.erase(0, nl + 1);
                return j;
            }
            pollfd p{out_[0], POLLIN, 0};
            if (::poll(&p, 1, 30000) != 1) return nullptr;
            char chunk[4096];
            const ssize_t n = ::read(out_[0], chunk, sizeof chunk);
            if (n <= 0) return nullptr;
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }
    void close_input() {
        if (in_[1] >= 0) ::close(in_[1]);
        in_[1] = -1;
    }
    // Whether serving has ended (without waiting for it).
    bool ended() { return serving_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    // Closes the input and returns how serving ended.
    Status finish() {
        close_input();
        return serving_.get();
    }

private:
    int in_[2] = {-1, -1}, out_[2] = {-1, -1};
    std::future<Status> serving_;
    std::string buf_;
};

inline constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

}  // namespace qv::mcp_clients
