#include "cli/server/http/server.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "cli/server/http/body_buffer.h"
#include "corelib/util/log.h"
#include "corelib/util/mutex.h"
#include "corelib/util/os_error.h"

namespace qv::server::http {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view kLogTarget = "quorvel_cli::server::http";
// A header larger than this is refused with 431.
constexpr uint32_t kHeaderLimit = 64 * 1024;
// After refusing a request whose body was not read, at most this much of it
// is read and dropped (for this long) so the client sees the answer instead
// of a reset connection.
constexpr size_t kMaxDrainBytes = 16 * 1024 * 1024;
constexpr std::chrono::seconds kDrainTimeout{5};
constexpr std::chrono::milliseconds kAcceptRetry{50};
constexpr std::string_view kCodingInHttp10 = "bad request: Transfer-Encoding in an HTTP/1.0 request";
constexpr std::string_view kUnsupportedCoding = "bad request: unsupported Transfer-Encoding";
constexpr std::string_view kCodingAndLength = "bad request: both Transfer-Encoding and Content-Length";
constexpr std::string_view kNoHost = "bad request: HTTP/1.1 request without a Host header";
constexpr std::string_view kTwoHosts = "bad request: more than one Host header";

// The processors this process may run on (taskset and container limits
// included), at least `floor`.
size_t default_threads(size_t asked, size_t floor) {
    if (asked > 0) return asked;
    size_t n = std::thread::hardware_concurrency();
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<size_t>(CPU_COUNT(&set));
    return std::max(n == 0 ? size_t{1} : n, floor);
}

// The path of a request target: origin form as is, absolute form without
// its scheme and authority. Empty when the target is neither.
std::string_view target_path(std::string_view target) {
    if (!target.empty() && target.front() == '/') return target.substr(0, target.find('?'));
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return {};
    size_t slash = target.find('/', scheme + 3);
    if (slash == std::string_view::npos) return "/";
    target.remove_prefix(slash);
    return target.substr(0, target.find('?'));
}

std::string error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
    return ec.message();
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Why a request's framing is refused (RFC 9112 section 6), or empty. The
// only transfer coding read is chunked, alone, and only from HTTP/1.1: a
// body framed any other way cannot be told from the next request.
std::string_view framing_fault(const bhttp::request_parser<bhttp::string_body>::value_type& head, unsigned version) {
    bool any = false;
    size_t codings = 0;
    bool chunked_last = false;
    auto range = head.equal_range(bhttp::field::transfer_encoding);
    for (auto field = range.first; field != range.second; ++field) {
        any = true;
        std::string_view rest(field->value().data(), field->value().size());
        for (;;) {
            size_t comma = rest.find(',');
            std::string_view coding = rest.substr(0, comma);
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
            if (!coding.empty()) {
                ++codings;
                chunked_last = iequals(coding, "chunked");
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (!any) return {};
    if (version < 11) return kCodingInHttp10;
    if (codings != 1 || !chunked_last) return kUnsupportedCoding;
    if (head.count(bhttp::field::content_length) > 0) return kCodingAndLength;
    return {};
}

// A malformed request (as opposed to a closed or broken connection).
bool is_parse_error(const beast::error_code& ec) {
    static const auto& http_category = bhttp::make_error_code(bhttp::error::bad_target).category();
    return ec.category() == http_category && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

class Connection;

}  // namespace

struct Server::Impl {
    Impl(ServerOptions o, Router r)
        : opts(o),
          router(std::move(r)),
          accept_strand(net::make_strand(ioc)),
          acceptor(accept_strand),
          retry_timer(accept_strand),
          pool(default_threads(opts.workers, 4)),
          long_pool(opts.long_workers > 0 ? opts.long_workers : default_threads(opts.workers, 4)),
          write_pool(opts.write_workers > 0 ? opts.write_workers : default_threads(opts.workers, 4)) {}

    bool track(const std::shared_ptr<Connection>& c);
    void untrack(Connection* c);
    void do_accept();
    void stop();

    // Declared before the io_context so that connections destroyed with its
    // pending handlers can still untrack themselves.
    ServerOptions opts;
    Router router;
    Mutex mu;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> conns GUARDED_BY(mu);
    std::atomic<bool> stopping{false};
    uint16_t port = 0;  // bound, read once at bind
    BodyBudget budget{opts.body_budget};

    net::io_context ioc;
    net::strand<net::io_context::executor_type> accept_strand;
    tcp::acceptor acceptor;
    net::steady_timer retry_timer;
    net::thread_pool pool;        // Lane::kShort
    net::thread_pool long_pool;   // Lane::kLong
    net::thread_pool write_pool;  // Lane::kWrite

    net::thread_pool& lane_pool(Lane lane) {
        switch (lane) {
            case Lane::kLong: return long_pool;
            case Lane::kWrite: return write_pool;
            case Lane::kShort: break;
        }
        return pool;
    }
    void join_pools() {
        pool.join();
        long_pool.join();
        write_pool.join();
    }
    std::optional<net::posix::stream_descriptor> stop_watch;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> guard GUARDED_BY(mu);
};

namespace {

// One client connection: reads a header, lets the router and the layers
// decide, reads the body within the route's limit, runs the handler
// (deferred work on the pool) and writes the answer; repeats while the
// connection is kept alive. Every member is touched on its strand only.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket&& socket, Server::Impl& srv) : stream_(std::move(socket)), srv_(srv) {}
    ~Connection() { srv_.untrack(this); }

    void start() {
        net::dispatch(stream_.get_executor(), beast::bind_front_handler(&Connection::read_header, shared_from_this()));
    }

    // Called on the strand when the server stops: an idle connection closes
    // now, a busy one after its answer.
    void on_stop() {
        stop_requested_ = true;
        if (!busy_) close();
    }

    net::any_io_executor executor() { return stream_.get_executor(); }

private:
    void read_header() {
        busy_ = false;
        if (stop_requested_ || srv_.stopping) return close();
        body_.reset();
        over_budget_ = false;
        unread_body_ = false;
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        // The route's limit applies once the route is known; until then the
        // parser must not judge the declared length itself.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        stream_.expires_after(srv_.opts.header_timeout);
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 beast::bind_front_handler(&Connection::on_header, shared_from_this()));
    }

    void on_header(beast::error_code ec, size_t) {
        if (ec) {
            if (ec == bhttp::error::header_limit)
                return respond_and_close(
                    text_response(HttpStatus::request_header_fields_too_large, "request header too large"));
            if (is_parse_error(ec)) return respond_and_close(text_response(HttpStatus::bad_request, "bad request"));
            return close();  // closed, reset, timed out or stopped
        }
        busy_ = true;
        const auto& head = parser_->get();
        method_ = head.method();
        version_ = head.version();
        keep_alive_ = parser_->keep_alive();
        if (auto fault = framing_fault(head, version_); !fault.empty()) {
            // Where its body ends is unknown: answer, then close.
            unread_body_ = true;
            return finish(text_response(HttpStatus::bad_request, std::string(fault)));
        }
        // RFC 9112 section 3.2: an HTTP/1.1 request names its host, and no
        // request names two.
        if (size_t hosts = head.count(bhttp::field::host); hosts > 1 || (hosts == 0 && version_ >= 11)) {
            unread_body_ = true;
            return finish(text_response(HttpStatus::bad_request, std::string(hosts > 1 ? kTwoHosts : kNoHost)));
        }
        std::string_view target(head.target().data(), head.target().size());
        std::string_view path = target_path(target);
        if (path.empty()) return finish(text_response(HttpStatus::bad_request, "bad request target"));

        Match m = srv_.router.match(method_, path);
        if (m.kind == Match::Kind::NotFound) return finish(empty_response(HttpStatus::not_found));
        if (m.kind == Match::Kind::BadParam)
            return finish(text_response(HttpStatus::bad_request, "Invalid URL: a path parameter is not UTF-8 text"));
        route_ = m.route;
        req_ = Request{};
        req_.params = std::move(m.params);
        bool guarded = m.kind == Match::Kind::Found || route_->layers_guard_all_methods;
        if (guarded && !route_->layers.empty()) {
            req_.msg.base() = head.base();  // the layers see the header only
            for (const Layer& layer : route_->layers) {
                std::optional<Response> refusal;
                try {
                    refusal = layer(req_);
                } catch (const std::exception& e) {
                    refusal = text_response(HttpStatus::internal_server_error, "internal error");
                }
                if (refusal) return finish(std::move(*refusal));
            }
        }
        if (m.kind == Match::Kind::MethodNotAllowed) {
            Response res = empty_response(HttpStatus::method_not_allowed);
            res.set(bhttp::field::allow, m.allow);
            return finish(std::move(res));
        }
        if (parser_->is_done()) return run_handler();
        auto length = parser_->content_length();
        if (length && *length > route_->body_limit)
            return finish(text_response(HttpStatus::payload_too_large, route_->body_too_large));
        parser_->body_limit(route_->body_limit);
        auto expect = head.find(bhttp::field::expect);
        if (version_ >= 11 && expect != head.end() &&
            iequals(std::string_view(expect->value().data(), expect->value().size()), "100-continue")) {
            auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(HttpStatus::continue_, 11);
            stream_.expires_after(srv_.opts.io_timeout);
            bhttp::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, size_t) {
                if (ec) return self->close();
                self->read_body();
            });
            return;
        }
        read_body();
    }

    // Every body goes into a BodyBuffer, which grows with the bytes that
    // arrive and is charged to the server's budget: a body of declared
    // length is read past the parser, a chunked one through it.
    void read_body() {
        stream_.expires_after(srv_.opts.io_timeout);
        body_.emplace(srv_.budget);
        if (auto length = parser_->content_length()) {
            body_left_ = *length;
            const size_t have = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), body_left_));
            if (have > 0) {
                auto first = buffer_.data();
                if (!body_->append(std::string_view(static_cast<const char*>(first.data()), have)))
                    return refuse_busy();
                buffer_.consume(have);
                body_left_ -= have;
            }
            return read_some_body();
        }
        chunk_body_ = [this](uint64_t, beast::string_view bytes, beast::error_code& ec) -> size_t {
            if (body_->append(std::string_view(bytes.data(), bytes.size()))) return bytes.size();
            over_budget_ = true;
            ec = net::error::no_buffer_space;
            return 0;
        };
        parser_->on_chunk_body(chunk_body_);
        bhttp::async_read(stream_, buffer_, *parser_,
                          beast::bind_front_handler(&Connection::on_body, shared_from_this()));
    }

    void read_some_body() {
        if (body_left_ == 0) {
            req_.msg.base() = parser_->get().base();
            req_.msg.body() = body_->take(req_.charge);
            body_.reset();
            parser_.reset();
            return dispatch_handler();
        }
        size_t room = 0;
        char* into = body_->prepare(body_left_, room);
        if (into == nullptr) return refuse_busy();
        stream_.async_read_some(net::buffer(into, room), [self = shared_from_this()](beast::error_code ec, size_t n) {
            self->body_->commit(n);
            self->body_left_ -= n;
            if (ec) return self->close();  // a declared length cannot be malformed: the peer went away
            self->read_some_body();
        });
    }

    // The budget cannot hold this body now: 503, and the connection closes
    // (the rest of its body is drained, not kept).
    void refuse_busy() {
        body_.reset();
        unread_body_ = true;
        finish(busy_response());
    }

    void on_body(beast::error_code ec, size_t) {
        if (over_budget_) return refuse_busy();
        if (ec == bhttp::error::body_limit)
            return finish(text_response(HttpStatus::payload_too_large, route_->body_too_large));
        // A malformed body gets its answer; a closed or broken connection
        // has nobody left to read one.
        if (is_parse_error(ec))
            return finish(text_response(HttpStatus::bad_request, fmt::format("{}: {}", kBodyBroken, ec.message())));
        if (ec) return close();
        run_handler();
    }

    void run_handler() {
        req_.msg = parser_->release();
        parser_.reset();
        if (body_) {
            req_.msg.body() = body_->take(req_.charge);
            body_.reset();
        } else {
            req_.charge = std::make_shared<RequestCharge>(srv_.budget, 0);
        }
        dispatch_handler();
    }

    // Runs the route's handler on the request in req_; deferred work goes to
    // its lane and its answer comes back on this connection's strand.
    void dispatch_handler() {
        Outcome out;
        try {
            out = route_->handler(req_);
        } catch (const std::exception& e) {
            log::error(kLogTarget, "request handler failed", {{"error", e.what()}});
            out = text_response(HttpStatus::internal_server_error, "internal error");
        }
        if (auto* res = std::get_if<Response>(&out)) return finish(std::move(*res));
        // The work guard keeps the io_context alive until the answer is back
        // on this connection's strand.
        defer(shared_from_this(), std::move(std::get<Deferred>(out)), net::make_work_guard(stream_.get_executor()));
    }

    using WorkGuard = net::executor_work_guard<net::any_io_executor>;

    // Runs `deferred` on its lane's workers; work that hands on to the same
    // lane goes on on the same worker, to another lane is posted there. Any
    // thread (it touches no member but the server's pools).
    static void defer(std::shared_ptr<Connection> self, Deferred deferred, WorkGuard guard) {
        net::thread_pool& pool = self->srv_.lane_pool(deferred.lane);
        net::post(pool, [self = std::move(self), deferred = std::move(deferred), guard = std::move(guard)]() mutable {
            Outcome out = run_work(deferred.work);
            deferred.work = nullptr;  // whatever the work held goes before the answer
            while (auto* next = std::get_if<Deferred>(&out)) {
                if (next->lane != deferred.lane) return defer(std::move(self), std::move(*next), std::move(guard));
                auto work = std::move(next->work);
                out = run_work(work);
            }
            auto ex = self->executor();
            net::post(ex, [self = std::move(self), res = std::move(std::get<Response>(out)),
                           guard = std::move(guard)]() mutable { self->finish(std::move(res)); });
        });
    }

    static Outcome run_work(const std::function<Outcome()>& work) {
        try {
            return work();
        } catch (const std::exception& e) {
            log::error(kLogTarget, "request handler failed", {{"error", e.what()}});
            return text_response(HttpStatus::internal_server_error, "internal error");
        }
    }

    // Writes the answer; keeps the connection for the next request when the
    // client asked for that, the body was consumed and the server goes on.
    void finish(Response res) {
        bool body_pending = unread_body_ || body_.has_value() || (parser_.has_value() && !parser_->is_done());
        body_.reset();  // what a refused body held goes back to the budget now
        {
            // The request's memory, then its charge, go before the answer is
            // written (deferred work has dropped its share already).
            Request done = std::move(req_);
            req_ = Request{};
        }
        bool keep = keep_alive_ && !body_pending && !stop_requested_ && !srv_.stopping;
        res.version(version_ == 10 ? 10 : 11);
        res.keep_alive(keep);
        if (method_ == Method::head) {
            // The GET answer's header, its length included, without the body.
            if (res.find(bhttp::field::content_length) == res.end()) res.content_length(res.body().size());
            res.body().clear();
        }
        res_ = std::make_shared<Response>(std::move(res));
        stream_.expires_after(srv_.opts.io_timeout);
        bhttp::async_write(stream_, *res_,
                           [self = shared_from_this(), keep, body_pending](beast::error_code ec, size_t) {
                               self->res_.reset();
                               if (ec) return self->close();
                               if (body_pending) return self->linger();
                               if (!keep) return self->close();
                               self->read_header();
                           });
    }

    void respond_and_close(Response res) {
        keep_alive_ = false;
        version_ = 11;
        method_ = Method::get;
        parser_.reset();
        finish(std::move(res));
    }

    // Half-closes, then reads and drops what the client still sends, so a
    // refused upload ends with the answer read rather than a reset.
    void linger() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return close();
        drain_buf_ = std::make_unique<char[]>(kDrainChunk);
        stream_.expires_after(kDrainTimeout);
        drain();
    }

    void drain() {
        stream_.async_read_some(net::buffer(drain_buf_.get(), kDrainChunk),
                                [self = shared_from_this()](beast::error_code ec, size_t n) {
                                    self->drained_ += n;
                                    if (ec || self->drained_ > kMaxDrainBytes) return self->close();
                                    self->drain();
                                });
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
    }

    static constexpr size_t kDrainChunk = 16 * 1024;

    beast::tcp_stream stream_;
    Server::Impl& srv_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::optional<BodyBuffer> body_;  // the body being received
    uint64_t body_left_ = 0;          // of a declared length, still to come
    // Takes a chunked body's bytes from the parser into body_.
    std::function<size_t(uint64_t, beast::string_view, beast::error_code&)> chunk_body_;
    bool over_budget_ = false;
    bool unread_body_ = false;  // the request's body is left unread: close after the answer
    Request req_;
    const Route* route_ = nullptr;
    std::shared_ptr<Response> res_;
    std::unique_ptr<char[]> drain_buf_;
    size_t drained_ = 0;
    Method method_ = Method::get;
    unsigned version_ = 11;
    bool keep_alive_ = false;
    bool busy_ = false;
    bool stop_requested_ = false;
    bool closed_ = false;
};

}  // namespace

bool Server::Impl::track(const std::shared_ptr<Connection>& c) {
    MutexLock lock(mu);
    if (stopping) return false;
    conns.emplace(c.get(), c);
    return true;
}

void Server::Impl::untrack(Connection* c) {
    MutexLock lock(mu);
    conns.erase(c);
}

void Server::Impl::do_accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || stopping) return;
        if (ec) {
            // Out of descriptors and the like: try again shortly.
            retry_timer.expires_after(kAcceptRetry);
            retry_timer.async_wait([this](beast::error_code tec) {
                if (!tec && !stopping) do_accept();
            });
            return;
        }
        beast::error_code opt_ec;
        socket.set_option(tcp::no_delay(true), opt_ec);
        auto c = std::make_shared<Connection>(std::move(socket), *this);
        if (track(c)) c->start();
        do_accept();
    });
}

void Server::Impl::stop() {
    if (stopping.exchange(true)) return;
    net::post(accept_strand, [this] {
        beast::error_code ec;
        acceptor.close(ec);
        retry_timer.cancel();
        if (stop_watch) stop_watch->close(ec);
    });
    // Collect under the lock, post outside it: the last reference to a
    // connection may drop here, and its destructor takes `mu` to untrack.
    std::vector<std::shared_ptr<Connection>> live;
    {
        MutexLock lock(mu);
        live.reserve(conns.size());
        for (auto& [ptr, weak] : conns) {
            if (auto c = weak.lock()) live.push_back(std::move(c));
        }
    }
    for (auto& c : live) net::post(c->executor(), [c] { c->on_stop(); });
    live.clear();
    MutexLock lock(mu);
    guard.reset();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
    stop();
    impl_->join_pools();
}

Result<std::unique_ptr<Server>> Server::bind(std::string_view host, uint16_t port, Router router,
                                             ServerOptions options) {
    auto impl = std::make_unique<Impl>(options, std::move(router));
    std::string name(host);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);

    std::vector<tcp::endpoint> endpoints;
    beast::error_code ec;
    auto literal = net::ip::make_address(name, ec);
    if (!ec) {
        endpoints.emplace_back(literal, port);
    } else {
        tcp::resolver resolver(impl->ioc);
        auto results = resolver.resolve(name, std::to_string(port), ec);
        if (ec) return Error(fmt::format("failed to lookup address information: {}", ec.message()));
        for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    if (endpoints.empty()) return Error("could not resolve to any address");

    beast::error_code last;
    for (const auto& ep : endpoints) {
        tcp::acceptor& a = impl->acceptor;
        beast::error_code e;
        a.open(ep.protocol(), e);
        if (!e) a.set_option(net::socket_base::reuse_address(true), e);
        if (!e) a.bind(ep, e);
        if (!e) a.listen(net::socket_base::max_listen_connections, e);
        if (!e) {
            impl->port = a.local_endpoint(e).port();
            return std::unique_ptr<Server>(new Server(std::move(impl)));
        }
        last = e;
        beast::error_code ignored;
        a.close(ignored);
    }
    return Error(error_text(last));
}

uint16_t Server::port() const { return impl_->port; }

size_t Server::open_connections() const {
    MutexLock lock(impl_->mu);
    return impl_->conns.size();
}

size_t Server::body_bytes_held() const { return impl_->budget.held(); }

void Server::stop() { impl_->stop(); }

void Server::run(int stop_fd) {
    Impl& s = *impl_;
    {
        MutexLock lock(s.mu);
        if (s.stopping) return;
        s.guard.emplace(net::make_work_guard(s.ioc));
    }
    if (stop_fd >= 0) {
        int fd = ::dup(stop_fd);
        if (fd >= 0) {
            s.stop_watch.emplace(s.accept_strand, fd);
            s.stop_watch->async_wait(net::posix::descriptor::wait_read, [&s](beast::error_code ec) {
                if (!ec) s.stop();
            });
        }
    }
    net::post(s.accept_strand, [&s] { s.do_accept(); });

    auto serve = [&s] {
        for (;;) {
            try {
                s.ioc.run();
                return;
            } catch (const std::exception& e) {
                log::error(kLogTarget, "HTTP I/O thread caught an exception", {{"error", e.what()}});
            }
        }
    };
    size_t n = default_threads(s.opts.io_threads, 1);
    std::vector<std::thread> threads;
    threads.reserve(n - 1);
    for (size_t i = 1; i < n; ++i) threads.emplace_back(serve);
    serve();
    for (auto& t : threads) t.join();
    s.join_pools();
}

}  // namespace qv::server::http
