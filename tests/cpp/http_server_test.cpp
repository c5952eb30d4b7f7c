#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "cli/server/http/body_buffer.h"
#include "cli/server/http/server.h"
#include "tests/cpp/raw_http_client_util.h"

namespace {

using namespace qv::server::http;

using Client = qv::testing_http::Client;

ServerOptions two_threads_each(ServerOptions o) {
    o.io_threads = 2;
    o.workers = 2;
    return o;
}

struct Running : qv::testing_http::Serving {
    explicit Running(Router r, ServerOptions o = {}) : Serving(std::move(r), two_threads_each(o)) {}
};

struct Counters {
    std::atomic<int> layer{0};
    std::atomic<int> handler{0};
};

Router guarded_table(std::shared_ptr<Counters> n) {
    Router r;
    Route upload;
    upload.pattern = "/upload";
    upload.methods = {Method::post};
    upload.body_limit = 1000;
    upload.handler = [n](Request& req) -> Outcome {
        ++n->handler;
        return text_response(HttpStatus::ok, "got " + std::to_string(req.msg.body().size()));
    };
    r.add(std::move(upload));
    Route page;
    page.pattern = "/page";
    page.methods = {Method::get};
    page.handler = [](Request&) -> Outcome { return Deferred{[] { return text_response(HttpStatus::ok, "hello"); }}; };
    r.add(std::move(page));
    r.layer([n](const Request& req) -> std::optional<Response> {
        ++n->layer;
        if (req.header("x-key") == std::optional<std::string_view>("k")) return std::nullopt;
        return text_response(HttpStatus::unauthorized, "no");
    });
    return r;
}

TEST(HttpServer, GuardsAndLimitsAnswerBeforeTheBodyIsSent) {
    auto n = std::make_shared<Counters>();
    Running s(guarded_table(n));
    {
        // Only the header is sent: the refusal cannot have waited for the body.
        Client c(s.port());
        c.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n");
        EXPECT_TRUE(c.response().starts_with("HTTP/1.1 401 Unauthorized\r\n"));
    }
    {
        Client c(s.port());
        c.send("POST /upload HTTP/1.1\r\nHost: x\r\nx-key: k\r\nContent-Length: 1001\r\n\r\n");
        std::string r = c.response();
        EXPECT_TRUE(r.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << r;
        EXPECT_NE(r.find("Connection: close"), std::string::npos);
    }
    {
        // A chunked body is cut off at the limit as it arrives.
        Client c(s.port());
        c.send(
            "POST /upload HTTP/1.1\r\nHost: x\r\nx-key: k\r\nTransfer-Encoding: chunked\r\n\r\n"
            "3e8\r\n" +
            std::string(1000, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n");
        EXPECT_TRUE(c.response().starts_with("HTTP/1.1 413 "));
    }
    {
        // Unknown paths get 404 without passing the layer; served requests
        // keep the connection for the next one.
        Client c(s.port());
        int layers_before = n->layer;
        c.send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(c.response().starts_with("HTTP/1.1 404 Not Found\r\n"));
        EXPECT_EQ(n->layer, layers_before);
        c.send("POST /upload HTTP/1.1\r\nHost: x\r\nx-key: k\r\nContent-Length: 3\r\n\r\nabc");
        std::string r = c.response();
        EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n"));
        EXPECT_TRUE(r.ends_with("got 3"));
        c.send("GET /upload HTTP/1.1\r\nHost: x\r\n\r\n");  // the layer runs first, then 405
        EXPECT_TRUE(c.response().starts_with("HTTP/1.1 401 "));
        c.send("GET /upload HTTP/1.1\r\nHost: x\r\nx-key: k\r\n\r\n");
        r = c.response();
        EXPECT_TRUE(r.starts_with("HTTP/1.1 405 Method Not Allowed\r\n"));
        EXPECT_NE(r.find("Allow: POST\r\n"), std::string::npos);
        c.send("HEAD /page HTTP/1.1\r\nHost: x\r\nx-key: k\r\n\r\n");
        r = c.response(true);
        EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n"));
        EXPECT_NE(r.find("Content-Length: 5\r\n"), std::string::npos);
        c.send("GET /page HTTP/1.1\r\nHost: x\r\nx-key: k\r\n\r\n");
        EXPECT_TRUE(c.response().ends_with("\r\n\r\nhello"));  // HEAD sent no body bytes
    }
    EXPECT_EQ(n->handler, 1);
}

// PUT /upload (bodies up to 8 MiB) answered with answer(body).
Router upload_table(std::function<std::string(const std::string&)> answer) {
    Router r;
    Route upload;
    upload.pattern = "/upload";
    upload.methods = {Method::put};
    upload.body_limit = 8 * 1024 * 1024;
    upload.handler = [answer = std::move(answer)](Request& req) -> Outcome {
        return text_response(HttpStatus::ok, answer(req.msg.body()));
    };
    r.add(std::move(upload));
    return r;
}

TEST(HttpServer, LargeBodiesArriveWholeAndTheConnectionGoesOn) {
    Running s(upload_table([](const std::string& b) {
        size_t sum = 0;
        for (unsigned char c : b) sum += c;
        return std::to_string(b.size()) + " " + std::to_string(sum);
    }));
    Client c(s.port());
    // Bodies of a few bytes and of megabytes, the first arriving in the same
    // packet as its header.
    for (size_t size : {size_t{100}, size_t{3 * 1024 * 1024 + 7}, size_t{5}}) {
        std::string body(size, '\0');
        size_t sum = 0;
        for (size_t i = 0; i < size; ++i) {
            body[i] = static_cast<char>(i * 31 % 251);
            sum += static_cast<unsigned char>(body[i]);
        }
        c.send("PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body);
        EXPECT_TRUE(c.response().ends_with("\r\n\r\n" + std::to_string(size) + " " + std::to_string(sum))) << size;
    }
}

// True once `done` holds, false after ten seconds of asking.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 10000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(HttpServer, BodiesGrowWithTheBytesReceivedWithinOneBudget) {
    ServerOptions o;
    o.body_budget = 1024 * 1024;
    Running s(upload_table([](const std::string& b) { return std::to_string(b.size()); }), o);
    auto put = [](size_t declared, const std::string& sent) {
        return "PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n" + sent;
    };
    {
        // Promised 4 MiB, sent 10 bytes: the body holds a few KiB.
        Client slow(s.port());
        slow.send(put(4 * 1024 * 1024, std::string(10, 'a')));
        ASSERT_TRUE(eventually([&] { return s.server->body_bytes_held() > 0; }));
        EXPECT_LE(s.server->body_bytes_held(), 8 * 1024u);
        // A body the budget cannot hold (with the slow one's) is refused once
        // it outgrows what is left, and its connection closes.
        Client big(s.port());
        big.send(put(2 * 1024 * 1024, std::string(2 * 1024 * 1024, 'b')));
        std::string refused = big.response();
        EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused.substr(0, 200);
        EXPECT_NE(refused.find("Connection: close\r\n"), std::string::npos);
        EXPECT_TRUE(big.closed());
        // Chunked bodies are charged alike.
        Client chunked(s.port());
        std::string chunk(1536 * 1024, 'c');
        chunked.send("PUT /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n180000\r\n" + chunk +
                     "\r\n0\r\n\r\n");
        EXPECT_TRUE(chunked.response().starts_with("HTTP/1.1 503 "));
    }
    // Every charge went back with its connection; what fits is served.
    ASSERT_TRUE(eventually([&] { return s.server->body_bytes_held() == 0; }));
    Client c(s.port());
    for (size_t size : {size_t{600 * 1024}, size_t{0}, size_t{5}}) {
        c.send(put(size, std::string(size, 'd')));
        EXPECT_TRUE(c.response().ends_with("\r\n\r\n" + std::to_string(size))) << size;
    }
    EXPECT_EQ(s.server->body_bytes_held(), 0u);
}

TEST(HttpServer, ARequestStaysChargedUntilItsAnswerIsWritten) {
    ServerOptions o;
    o.body_budget = 1024 * 1024;
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    Router r = upload_table([](const std::string& b) { return std::to_string(b.size()); });
    Route slow;
    slow.pattern = "/slow";
    slow.methods = {Method::put};
    slow.body_limit = 1024 * 1024;
    slow.handler = [&entered, released](Request& req) -> Outcome {
        // What a handler keeps beside the body (a decoded form) is charged
        // as well, up to what the budget leaves to large requests.
        while (req.hold(16 * 1024)) {}
        return Deferred{[&entered, released, size = req.msg.body().size()] {
            entered.set_value();
            released.wait();
            return text_response(HttpStatus::ok, std::to_string(size));
        }};
    };
    r.add(std::move(slow));
    Running s(std::move(r), o);
    auto put = [](std::string_view path, size_t size) {
        return "PUT " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) +
               "\r\n\r\n" + std::string(size, 'e');
    };
    Client waiting(s.port());
    waiting.send(put("/slow", 300 * 1024));
    entered.get_future().wait();
    // The finished body waits for its answer inside the budget.
    const size_t large_share = o.body_budget - o.body_budget / BodyBudget::kReserveShare;
    EXPECT_GE(s.server->body_bytes_held(), large_share - 16 * 1024);
    EXPECT_LE(s.server->body_bytes_held(), large_share);
    {
        // A large request gets 503 with Retry-After; a small one is served
        // from the reserve.
        Client large(s.port());
        large.send(put("/upload", 300 * 1024));
        std::string refused = large.response();
        EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused.substr(0, 200);
        EXPECT_NE(refused.find("Retry-After: 1\r\n"), std::string::npos);
        Client small(s.port());
        small.send(put("/upload", 2000));
        EXPECT_TRUE(small.response().ends_with("\r\n\r\n2000"));
    }
    release.set_value();
    EXPECT_TRUE(waiting.response().ends_with("\r\n\r\n" + std::to_string(300 * 1024)));
    // Given back before the answer was written.
    EXPECT_EQ(s.server->body_bytes_held(), 0u);
}

TEST(HttpServer, StopAnswersWhatIsInFlightAndClosesIdleConnections) {
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    Router r;
    Route slow;
    slow.pattern = "/slow";
    slow.methods = {Method::get};
    slow.handler = [&entered, released](Request&) -> Outcome {
        return Deferred{[&entered, released] {
            entered.set_value();
            released.wait();
            return text_response(HttpStatus::ok, "done");
        }};
    };
    r.add(std::move(slow));
    Running s(std::move(r));
    Client idle(s.port());
    Client busy(s.port());
    busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    entered.get_future().wait();
    s.server->stop();
    EXPECT_TRUE(idle.closed());
    release.set_value();
    std::string answer = busy.response();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(answer.ends_with("done"));
    EXPECT_TRUE(busy.closed());
}

TEST(HttpServer, BindFailuresNameTheReason) {
    Running s(Router{});
    auto taken = Server::bind("127.0.0.1", s.port(), Router{});
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().to_string(), "Address already in use (os error 98)");
    auto bad = Server::bind("no-such-host.invalid", 0, Router{});
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().to_string().starts_with("failed to lookup address information: "))
        << bad.error().to_string();
}

}  // namespace
