// A raw HTTP/1.1 client over one loopback connection, for the HTTP server
// tests: requests are sent as written, responses read back whole; and the
// server they talk to, serving on a thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "cli/server/http/server.h"

namespace qv::testing_http {

// A raw HTTP/1.1 client over one connection.
class Client {
public:
    explicit Client(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // A server that never answers fails the test instead of hanging it.
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~Client() { ::close(fd_); }

    void send(const std::string& data) {
        ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), (ssize_t)data.size());
    }

    // One response: status line and headers, then Content-Length bytes
    // (none for `head`). Empty when the connection closed first.
    std::string response(bool head = false) {
        size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return {};
        std::string header = buf_.substr(0, end + 4);
        size_t length = 0;
        auto at = header.find("Content-Length: ");
        if (at != std::string::npos && !head) length = std::stoul(header.substr(at + 16));
        while (buf_.size() < end + 4 + length)
            if (!fill()) return {};
        std::string whole = buf_.substr(0, end + 4 + length);
        buf_.erase(0, end + 4 + length);
        return whole;
    }

    // True once the server has closed the connection, false on a timeout.
    bool closed() {
        char tmp[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
            if (n == 0) return true;
            if (n < 0) return false;  // timed out
        }
    }

private:
    bool fill() {
        char tmp[4096];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf_.append(tmp, n);
        return true;
    }
    int fd_;
    std::string buf_;
};

// A server bound on a loopback port of the system's choice, serving on a
// thread of its own until this goes.
struct Serving {
    std::unique_ptr<server::http::Server> server;
    std::thread thread;
    Serving(server::http::Router routes, server::http::ServerOptions options) {
        auto bound = server::http::Server::bind("127.0.0.1", 0, std::move(routes), options);
        EXPECT_TRUE(bound.ok()) << bound.error().to_string();
        server = std::move(bound).value();
        thread = std::thread([s = server.get()] { s->run(); });
    }
    ~Serving() {
        server->stop();
        thread.join();
    }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;
    uint16_t port() const { return server->port(); }
};

}  // namespace qv::testing_http
