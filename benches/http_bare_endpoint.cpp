// The baseline of the HTTP benchmark: a bare Boost.Beast endpoint answering
// every request with "ok" on N io_context threads, with no router, layers,
// worker pool or connection tracking. Prints "Listening on 127.0.0.1:P" on
// standard error and serves until killed.
//
// Usage: http_bare_endpoint [threads]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(tcp::socket s) : stream_(std::move(s)) {}
    void read() {
        req_ = {};
        http::async_read(stream_, buf_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return;
            self->res_ = {http::status::ok, self->req_.version()};
            self->res_.set(http::field::content_type, "text/plain; charset=utf-8");
            self->res_.body() = "ok";
            self->res_.keep_alive(self->req_.keep_alive());
            self->res_.prepare_payload();
            http::async_write(self->stream_, self->res_, [self](beast::error_code wec, size_t) {
                if (!wec && self->res_.keep_alive()) self->read();
            });
        });
    }

private:
    beast::tcp_stream stream_;
    beast::flat_buffer buf_;
    http::request<http::string_body> req_;
    http::response<http::string_body> res_;
};

void accept(tcp::acceptor& a, net::io_context& ioc) {
    a.async_accept(net::make_strand(ioc), [&a, &ioc](beast::error_code ec, tcp::socket s) {
        if (!ec) std::make_shared<Session>(std::move(s))->read();
        accept(a, ioc);
    });
}

}  // namespace

int main(int argc, char** argv) {
    int threads = argc > 1 ? std::atoi(argv[1]) : static_cast<int>(std::thread::hardware_concurrency());
    net::io_context ioc(threads);
    tcp::acceptor a(ioc, {net::ip::make_address("127.0.0.1"), 0});
    std::fprintf(stderr, "Listening on 127.0.0.1:%u\n", a.local_endpoint().port());
    accept(a, ioc);
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
    ioc.run();
}
