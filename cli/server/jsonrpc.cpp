#include "cli/server/jsonrpc.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "corelib/util/json.h"
#include "corelib/util/text.h"

namespace qv::server::jsonrpc {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kDiagnosticChars = 500;

bool valid_id(const Json& id) { return id.is_string() || id.is_number() || id.is_null(); }

Status fail_text(std::string text) { return Error(std::move(text)); }

}  // namespace

Message decode(std::string_view line) {
    Message m;
    m.received = std::chrono::steady_clock::now();
    auto parsed = qv::json::parse(line);
    if (!parsed.ok()) {
        m.error = RpcError{kParseError, "Parse error: " + parsed.error().to_string()};
        return m;
    }
    m.raw = std::move(parsed).value();
    const Json& j = m.raw;
    m.error = RpcError{kInvalidRequest, "Invalid Request"};
    if (!j.is_object()) return m;
    auto id_it = j.find("id");
    bool has_id = id_it != j.end();
    if (has_id) {
        if (!valid_id(*id_it)) return m;
        m.id = *id_it;
        if (m.id.is_number_float()) m.id_token = qv::json::float_member_text(line, "id").value_or("");
    }
    auto ver = j.find("jsonrpc");
    if (ver == j.end() || !ver->is_string() || ver->get_ref<const std::string&>() != "2.0") return m;
    auto method = j.find("method");
    if (method != j.end()) {
        if (!method->is_string()) return m;
        m.method = method->get<std::string>();
        auto params = j.find("params");
        if (params != j.end()) {
            if (!params->is_object() && !params->is_array() && !params->is_null()) return m;
            m.params = *params;
        }
        m.kind = has_id ? Kind::Request : Kind::Notification;
        return m;
    }
    if (has_id && (j.contains("result") || j.contains("error"))) {
        m.kind = Kind::Response;
        return m;
    }
    return m;
}

namespace {

std::string reply_line(std::string_view id_text, const Reply& reply) {
    std::string out;
    out.reserve(64);
    out += R"({"jsonrpc":"2.0","id":)";
    out += id_text;
    if (reply.error) {
        OJson err;
        err["code"] = reply.error->code;
        err["message"] = reply.error->message;
        out += R"(,"error":)";
        out += qv::json::dump(err);
    } else {
        out += R"(,"result":)";
        if (reply.result) {
            qv::json::append_dump(out, *reply.result);
        } else {
            out += "{}";
        }
    }
    out += "}\n";
    return out;
}

std::string id_text(const Message& request) {
    return request.id_token.empty() ? qv::json::dump(request.id) : request.id_token;
}

}  // namespace

std::string encode_reply(const Json& id, const Reply& reply) { return reply_line(qv::json::dump(id), reply); }

std::string encode_reply(const Message& request, const Reply& reply) { return reply_line(id_text(request), reply); }

std::string encode_result_text(const Message& request, std::string_view result) {
    std::string out;
    out.reserve(40 + result.size());
    out += R"({"jsonrpc":"2.0","id":)";
    out += id_text(request);
    out += R"(,"result":)";
    out += result;
    out += "}\n";
    return out;
}

// ---- SpinWindow ----

SpinWindow::SpinWindow(std::chrono::microseconds width) : width_(width) {}

void SpinWindow::replied(Clock::time_point now) {
    last_reply_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

void SpinWindow::arrived(Clock::time_point now) {
    Clock::rep since = now.time_since_epoch().count() - last_reply_.load(std::memory_order_relaxed);
    open_.store(since <= width_.count(), std::memory_order_relaxed);
}

bool SpinWindow::stay_awake(Yields& mine) {
    auto before = Clock::now();
    if (before >= until()) return false;
    sched_yield();
    return yielded(mine, before, Clock::now());
}

bool SpinWindow::yielded(Yields& mine, Clock::time_point before, Clock::time_point after) {
    auto took = after - before;
    if (took <= kSlowYield) return true;
    // A leaky bucket: it fills with the time lost and drains at half the
    // time that passes, so it only overflows while more than half is lost.
    auto drained = mine.last == Clock::time_point{} ? Clock::duration::max() : (after - mine.last) / 2;
    mine.lost = (mine.lost > drained ? mine.lost - drained : Clock::duration::zero()) + took;
    mine.last = after;
    if (mine.lost <= kBusyLoss) return true;
    mine.lost = Clock::duration::zero();
    busy_until_.store((after + kBusyPause).time_since_epoch().count(), std::memory_order_relaxed);
    return false;
}

SpinWindow::Clock::time_point SpinWindow::until() const {
    if (width_.count() <= 0 || !open_.load(std::memory_order_relaxed)) return Clock::time_point::min();
    Clock::time_point end(Clock::duration(last_reply_.load(std::memory_order_relaxed)) + width_);
    Clock::time_point busy(Clock::duration(busy_until_.load(std::memory_order_relaxed)));
    return end <= busy ? Clock::time_point::min() : end;
}

// ---- LineReader ----

LineReader::LineReader(int fd, SpinWindow* spin) : fd_(fd), spin_(spin) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

LineReader::~LineReader() {
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
}

void LineReader::interrupt() {
    if (wake_[1] >= 0) {
        char c = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
    }
}

namespace {

// poll() without a timeout, first polling without blocking while the spin
// window keeps this thread awake.
int poll_awake(pollfd* fds, int nfds, SpinWindow* spin, SpinWindow::Yields& yields) {
    if (spin != nullptr) {
        do {
            int pr = ::poll(fds, static_cast<nfds_t>(nfds), 0);
            if (pr != 0) return pr;
        } while (spin->stay_awake(yields));
    }
    return ::poll(fds, static_cast<nfds_t>(nfds), -1);
}

}  // namespace

Result<std::optional<std::string>> LineReader::next() {
    for (;;) {
        size_t nl = buf_.find('\n', scanned_);
        if (nl != std::string::npos) {
            std::string line = buf_.substr(start_, nl - start_);
            start_ = scanned_ = nl + 1;
            return std::optional<std::string>(std::move(line));
        }
        scanned_ = buf_.size();
        if (eof_) {
            if (start_ < buf_.size()) {
                std::string line = buf_.substr(start_);
                buf_.clear();
                start_ = scanned_ = 0;
                return std::optional<std::string>(std::move(line));
            }
            return std::optional<std::string>();
        }
        // Keep the unread tail only.
        if (start_ > 0 && start_ >= buf_.size() / 2) {
            buf_.erase(0, start_);
            scanned_ -= start_;
            start_ = 0;
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int nfds = wake_[0] >= 0 ? 2 : 1;
        int pr = poll_awake(fds, nfds, spin_, yields_);
        if (pr > 0 && spin_) spin_->arrived();
        if (pr < 0) {
            if (errno == EINTR) continue;
            return Error(os_error_text(errno));
        }
        if (nfds == 2 && (fds[1].revents & POLLIN)) {
            eof_ = true;
            buf_.resize(start_);  // drop partial input: serving was stopped
            scanned_ = start_;
            continue;
        }
        if (fds[0].revents & POLLNVAL) return Error(os_error_text(EBADF));
        size_t old = buf_.size();
        buf_.resize(old + kReadChunk);
        ssize_t n = ::read(fd_, buf_.data() + old, kReadChunk);
        if (n < 0) {
            int err = errno;
            buf_.resize(old);
            if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
            return Error(os_error_text(err));
        }
        buf_.resize(old + static_cast<size_t>(n));
        if (n == 0) eof_ = true;
    }
}

// ---- ReplyWriter ----

ReplyWriter::ReplyWriter(int fd, std::function<void()> on_failure) : fd_(fd), on_failure_(std::move(on_failure)) {}

std::optional<std::string> ReplyWriter::failure() const {
    MutexLock lock(mu_);
    return failure_;
}

// Lines are queued under the lock; one thread at a time drains the queue
// outside it, so concurrent replies share write calls and never interleave.
Status ReplyWriter::write(std::string_view line) {
    std::function<void()> notify;
    std::optional<std::string> failed;
    {
        MutexLock lock(mu_);
        if (failure_) return Error(*failure_);
        pending_.append(line);
        if (flushing_) return Status::Ok();  // the active flusher writes it before it stops
        flushing_ = true;
        while (!pending_.empty() && !failure_) {
            std::string batch;
            batch.swap(pending_);
            std::optional<std::string> err;
            {
                MutexUnlock unlocked(mu_);
                err = write_all(batch);
            }
            if (err) {
                failure_ = std::move(err);
                notify = std::move(on_failure_);
            }
        }
        flushing_ = false;
        failed = failure_;
    }
    if (notify) notify();
    if (failed) return Error(*failed);
    return Status::Ok();
}

std::optional<std::string> ReplyWriter::write_all(std::string_view data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n >= 0) {
            p += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            pollfd pfd{fd_, POLLOUT, 0};
            ::poll(&pfd, 1, -1);
            continue;
        }
        return os_error_text(err);
    }
    return std::nullopt;
}

// ---- LeaderFollowers ----

LeaderFollowers::LeaderFollowers(size_t workers, size_t max_queued, SpinWindow* spin)
    : workers_(workers == 0 ? 1 : workers), max_queued_(max_queued == 0 ? 1 : max_queued), spin_(spin) {}

void LeaderFollowers::run(const NextCall& next) {
    std::deque<Idle> idles(workers_ + 1);
    std::vector<std::thread> threads;
    threads.reserve(workers_);
    for (size_t i = 0; i < workers_; ++i) threads.emplace_back([this, &next, &me = idles[i]] { member(me, next); });
    member(idles[workers_], next);
    for (auto& t : threads) t.join();
}

void LeaderFollowers::member(Idle& me, const NextCall& next) {
    MutexLock lock(mu_);
    bool after_call = false;  // this thread has just ended a call
    for (;;) {
        if (!queue_.empty() && running_ < workers_) {
            std::function<void()> call = std::move(queue_.front());
            queue_.pop_front();
            ++running_;
            {
                MutexUnlock unlocked(mu_);
                room_.notify_one();
                call();
            }
            --running_;
            after_call = true;
            continue;
        }
        if (!reading_ && !ended_) {
            reading_ = true;
            lead(next);
            after_call = true;  // a turn ends with a call run or at the end
            continue;
        }
        // Nothing more to read; what is queued, the threads running calls take.
        if (ended_) return;
        wait_idle(me, after_call);
        after_call = false;
        if (me.call) {  // handed over by the reader, counted in running_
            std::function<void()> call = std::move(me.call);
            me.call = nullptr;
            {
                MutexUnlock unlocked(mu_);
                call();
            }
            --running_;
            after_call = true;
        }
    }
}

void LeaderFollowers::wait_idle(Idle& me, bool awake) {
    me.woken.store(false, std::memory_order_relaxed);
    idle_.push_back(&me);
    // One idle thread at a time stays awake: the one whose caches are warm.
    if (awake && spin_ != nullptr && awake_idle_ == nullptr && SpinWindow::Clock::now() < spin_->until()) {
        awake_idle_ = &me;
        {
            MutexUnlock unlocked(mu_);
            while (!me.woken.load(std::memory_order_acquire) && spin_->stay_awake(me.yields)) {}
        }
        if (awake_idle_ == &me) awake_idle_ = nullptr;
    }
    me.cv.wait(mu_, [&] { return me.woken.load(std::memory_order_relaxed); });
}

void LeaderFollowers::lead(const NextCall& next) {
    for (;;) {
        std::function<void()> call;
        {
            MutexUnlock unlocked(mu_);
            call = next();
        }
        if (!call) {
            ended_ = true;
            reading_ = false;
            for (Idle* t : idle_) {
                t->woken.store(true, std::memory_order_release);
                t->cv.notify_one();
            }
            idle_.clear();
            awake_idle_ = nullptr;
            return;
        }
        if (awake_idle_ != nullptr) {
            // The idle thread still awake ran the last call, so its caches
            // hold what calls use: it runs this one while this thread reads on.
            Idle* t = awake_idle_;
            idle_.erase(std::find(idle_.begin(), idle_.end(), t));
            awake_idle_ = nullptr;
            ++running_;
            t->call = std::move(call);
            t->woken.store(true, std::memory_order_release);
            continue;
        }
        if (!idle_.empty()) {
            // Reading goes to the most recently idle thread, and this thread
            // runs the call at once: the wake-up is not on the call's path.
            Idle* t = idle_.back();
            idle_.pop_back();
            reading_ = false;
            ++running_;
            t->woken.store(true, std::memory_order_release);
            {
                MutexUnlock unlocked(mu_);
                t->cv.notify_one();  // outside the lock: the woken thread takes it at once
                call();
            }
            --running_;
            return;
        }
        room_.wait(mu_, [&]() NO_THREAD_SAFETY_ANALYSIS { return queue_.size() < max_queued_; });
        queue_.push_back(std::move(call));
    }
}

// ---- SideLane ----

SideLane::SideLane(size_t workers, size_t max_queued, SpinWindow* spin)
    : workers_(workers == 0 ? 1 : workers), max_queued_(max_queued == 0 ? 1 : max_queued), spin_(spin) {}

SideLane::~SideLane() { join(); }

void SideLane::post(std::function<void()> call) {
    {
        MutexLock lock(mu_);
        room_.wait(mu_, [&]() NO_THREAD_SAFETY_ANALYSIS { return queue_.size() < max_queued_; });
        queue_.push_back(std::move(call));
        queued_.store(queue_.size(), std::memory_order_release);
        if (awake_) return;  // it looks at the queue again before it sleeps
        if (idle_ > 0) {
            work_.notify_one();
            return;
        }
        if (threads_.size() >= workers_) return;
        try {
            threads_.emplace_back([this] { serve(false); });
            return;
        } catch (const std::system_error&) {
            if (!threads_.empty()) return;  // a running thread takes it
        }
    }
    serve(true);  // no thread at all: the caller runs what waits
}

void SideLane::join() {
    std::vector<std::thread> threads;
    {
        MutexLock lock(mu_);
        ended_ = true;
        threads.swap(threads_);
    }
    work_.notify_all();
    for (auto& t : threads) t.join();
}

void SideLane::serve(bool until_empty) {
    SpinWindow::Yields yields;
    bool after_call = false;
    MutexLock lock(mu_);
    for (;;) {
        if (!queue_.empty()) {
            std::function<void()> call = std::move(queue_.front());
            queue_.pop_front();
            queued_.store(queue_.size(), std::memory_order_release);
            MutexUnlock unlocked(mu_);
            room_.notify_one();
            call();
            after_call = true;
            continue;
        }
        if (ended_ || until_empty) return;
        // A client that sends its next call soon after a reply finds this
        // thread awake: no wake-up on the call's path.
        if (after_call && spin_ != nullptr && !awake_ && SpinWindow::Clock::now() < spin_->until()) {
            awake_ = true;
            {
                MutexUnlock unlocked(mu_);
                while (queued_.load(std::memory_order_acquire) == 0 && spin_->stay_awake(yields)) {}
            }
            awake_ = false;
            after_call = false;
            continue;
        }
        after_call = false;
        ++idle_;
        work_.wait(mu_);
        --idle_;
    }
}

// ---- session loop ----

namespace {

std::string diagnostic(const Message& m, std::string_view line) {
    std::string shown = m.raw.is_null() && m.kind == Kind::Invalid ? std::string(line) : qv::json::dump(m.raw);
    return qv::text::take_chars_ellipsis(shown, kDiagnosticChars);
}

// Lines of JSON white space only (the only blanks JSON allows) are skipped.
bool blank(std::string_view line) { return line.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// No exception leaves a handler: it becomes an internal error of that request.
Reply safe_handle(const SessionHandler& h, const Message& m) {
    try {
        return h.handle(m);
    } catch (const std::exception& e) {
        return Reply::fail(kInternalError, e.what());
    } catch (...) {
        return Reply::fail(kInternalError, "internal error");
    }
}

}  // namespace

Status serve(int in_fd, int out_fd, const SessionHandler& handler) {
    SpinWindow spin(handler.spin);
    LineReader reader(in_fd, &spin);
    ReplyWriter writer(out_fd, [&reader] { reader.interrupt(); });
    auto reply = [&writer, &spin](const std::string& line) {
        Status w = writer.write(line);
        spin.replied();
        return w;
    };

    // Handshake: pings are answered until "initialize" arrives.
    for (;;) {
        auto line = reader.next();
        if (!line.ok()) return fail_text("failed to read standard input: " + line.error().to_string());
        if (!line->has_value()) return fail_text("connection closed: initialize request");
        const std::string& text = **line;
        if (blank(text)) continue;
        Message m = decode(text);
        bool is_ping = m.kind == Kind::Request && m.method == "ping";
        bool is_init = m.kind == Kind::Request && m.method == "initialize";
        // Newer clients probe "server/discover" first and fall back to
        // "initialize" on an error answer, so the probe is answered too.
        bool is_probe = m.kind == Kind::Request && m.method == "server/discover";
        if (!is_ping && !is_init && !is_probe)
            return fail_text("expect initialized request, but received: " + diagnostic(m, text));
        Status w = reply(encode_reply(m, safe_handle(handler, m)));
        if (!w.ok())
            return fail_text(fmt::format("Send message error {}, when {}", w.error().to_string(),
                                         is_init   ? "sending initialize response"
                                         : is_ping ? "sending pre-init ping response"
                                                   : "sending pre-init response"));
        if (is_init) break;
    }
    if (handler.on_initialized) handler.on_initialized();

    size_t workers = handler.workers;
    if (workers == 0) workers = std::max<size_t>(2, std::thread::hardware_concurrency());
    std::optional<std::string> read_failure;
    SideLane long_lane(workers);
    // A write queued here is a line the client sent and waits an answer
    // for: however many come, the reader reads on to the searches after them.
    SideLane write_lane(workers, std::numeric_limits<size_t>::max(), &spin);
    // The reader's turn: requests other than pooled ones are answered as
    // they are read; a pooled one is returned for the reading thread to run,
    // or, when a write or long, handed to its lane while the reader reads on.
    auto next_call = [&]() -> std::function<void()> {
        for (;;) {
            if (writer.failure()) return {};
            auto line = reader.next();
            if (!line.ok()) {
                read_failure = line.error().to_string();
                return {};
            }
            if (!line->has_value()) return {};
            const std::string& text = **line;
            if (blank(text)) continue;
            auto m = std::make_shared<Message>(decode(text));
            switch (m->kind) {
                case Kind::Notification:
                case Kind::Response: continue;  // nothing to answer
                case Kind::Invalid: (void)reply(encode_reply(*m, Reply{std::nullopt, m->error})); continue;
                case Kind::Request: break;
            }
            if (handler.pooled && handler.pooled(*m)) {
                auto call = [m, &handler, &reply] { (void)reply(encode_reply(*m, safe_handle(handler, *m))); };
                if (handler.writes && handler.writes(*m)) {
                    write_lane.post(std::move(call));
                    continue;
                }
                if (handler.long_call_bytes == 0 || text.size() <= handler.long_call_bytes) return call;
                long_lane.post(std::move(call));
                continue;
            }
            (void)reply(encode_reply(*m, safe_handle(handler, *m)));
        }
    };
    LeaderFollowers(workers, 1024, &spin).run(next_call);  // calls in flight are answered first
    long_lane.join();
    write_lane.join();
    if (handler.on_shutdown) handler.on_shutdown();
    if (auto f = writer.failure()) return fail_text(fmt::format("Send message error {}, when sending response", *f));
    if (read_failure) return fail_text("failed to read standard input: " + *read_failure);
    return Status::Ok();
}

}  // namespace qv::server::jsonrpc
