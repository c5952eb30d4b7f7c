// JSON-RPC 2.0 over newline-delimited streams: message decoding, reply
// encoding, a blocking line reader, a whole-line reply writer, threads that
// take turns at reading and running calls, and the MCP session loop that
// ties them together.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/util/mutex.h"
#include "corelib/util/os_error.h"
#include "corelib/util/result.h"

namespace qv::server::jsonrpc {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

struct RpcError {
    int code = kInternalError;
    std::string message;
};

// What a request is answered with: a result object or an error (no data).
struct Reply {
    std::optional<OJson> result;
    std::optional<RpcError> error;

    static Reply ok(OJson r) { return Reply{std::move(r), std::nullopt}; }
    static Reply fail(int code, std::string message) { return Reply{std::nullopt, RpcError{code, std::move(message)}}; }
};

enum class Kind { Request, Notification, Response, Invalid };

// One decoded line. For Invalid, `error` says why (parse error or invalid
// request) and `id` holds the request's id when one could be read.
struct Message {
    Kind kind = Kind::Invalid;
    Json id;  // Request and Response
    // The id as sent when it is a number `id` cannot hold exactly (beyond
    // 64 bits, a fraction, an exponent); replies echo this text. Else empty.
    std::string id_token;
    std::string method;
    Json params;     // absent -> null
    Json raw;        // the whole message as parsed (null when it did not parse)
    RpcError error;  // Invalid only
    // When it was decoded: when the client had asked it, for a call that
    // then waits for a worker.
    std::chrono::steady_clock::time_point received{};
};

// Decodes one line (lenient JSON: a later duplicate member wins; nesting
// deeper than json::kMaxDepth is a parse error). Never fails: unparsable
// text or a non-message gives Kind::Invalid.
Message decode(std::string_view line);

// The reply line of a request, ending with "\n"; invalid UTF-8 replaced.
std::string encode_reply(const Json& id, const Reply& reply);
// The same for a decoded message: its id is echoed exactly as sent.
std::string encode_reply(const Message& request, const Reply& reply);

// The same for a result that is already compact JSON text.
std::string encode_result_text(const Message& request, std::string_view result);

// "A (os error N)" for an errno value.
using qv::os_error_text;

// How long threads that wait for the next request stay awake (polling)
// before they sleep. Waking a sleeping thread costs tens to hundreds of
// microseconds on an otherwise idle machine, on the request's path; a client
// that sends its next request soon after a reply finds a thread awake. The
// window runs from the last reply and closes while requests come later than
// it (a client that pauses costs no polling); a request within it opens it
// again. Thread-safe.
class SpinWindow {
public:
    using Clock = std::chrono::steady_clock;

    // `width` zero: never awake.
    explicit SpinWindow(std::chrono::microseconds width);
    // A reply was written.
    void replied(Clock::time_point now = Clock::now());
    // Input arrived: the window stays open when it came within the width of
    // the last reply, and closes otherwise.
    void arrived(Clock::time_point now = Clock::now());
    // Until when a waiting thread polls; in the past when it should sleep.
    Clock::time_point until() const;
    // What the yields of one polling thread gave away; each thread that
    // polls keeps its own.
    struct Yields {
        Clock::duration lost{};  // time lost in slow yields, less half the time since
        Clock::time_point last{};
    };
    // One turn of an awake wait by the thread keeping `mine`: yields the
    // processor to any thread that wants it, and says whether to poll again:
    // not once the window has closed, nor once yields keep giving the
    // processor away (see yielded()).
    bool stay_awake(Yields& mine);

    // A yield slower than this gave the processor to another thread; an idle
    // processor gives it back within a few microseconds.
    static constexpr Clock::duration kSlowYield = std::chrono::microseconds(200);
    // A thread that has lost more than half its time in slow yields, by more
    // than kBusyLoss (about one turn of a busy thread on its processor), is
    // on a busy processor: a request would mostly wait for such turns to end,
    // where a woken thread would run at once. No thread then polls for
    // kBusyPause. A quiet machine's slow yields (an interrupt, a short-lived
    // task) come now and then and last far less: polling goes on there.
    static constexpr Clock::duration kBusyLoss = std::chrono::milliseconds(2);
    static constexpr Clock::duration kBusyPause = std::chrono::milliseconds(100);
    // A yield of an awake wait by the thread keeping `mine` ran from `before`
    // to `after`: whether to poll again (as stay_awake()).
    bool yielded(Yields& mine, Clock::time_point before, Clock::time_point after);

private:
    const Clock::duration width_;
    std::atomic<Clock::rep> last_reply_{0};
    std::atomic<Clock::rep> busy_until_{0};
    std::atomic<bool> open_{true};
};

// Reads lines from a file descriptor (pipe, socket, tty or regular file),
// blocking. Lines have no length limit; the last line may lack its "\n".
class LineReader {
public:
    // With `spin`, a read that finds no input polls until spin->until()
    // before it blocks.
    explicit LineReader(int fd, SpinWindow* spin = nullptr);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line without its "\n", nullopt at end of input (or after
    // interrupt()), or the read failure ("A (os error N)").
    Result<std::optional<std::string>> next();
    // Wakes a blocked next(), which then reports end of input. Thread-safe.
    void interrupt();

private:
    int fd_;
    SpinWindow* spin_;
    SpinWindow::Yields yields_;  // of whichever thread reads (one at a time)
    int wake_[2] = {-1, -1};
    std::string buf_;
    size_t start_ = 0;
    size_t scanned_ = 0;
    bool eof_ = false;
};

// Writes whole lines, never interleaved; lines written at the same time
// from several threads share write calls. The first failure is kept: later
// writes fail at once with it, and `on_failure` runs once.
class ReplyWriter {
public:
    explicit ReplyWriter(int fd, std::function<void()> on_failure = {});
    // Writes `line` whole (it must end with "\n"). While another thread is
    // writing, the line is handed to it and this returns at once (a failure
    // then shows in failure() and later writes). Error: "A (os error N)".
    Status write(std::string_view line);
    std::optional<std::string> failure() const;

private:
    std::optional<std::string> write_all(std::string_view data);

    int fd_;
    mutable Mutex mu_;
    std::function<void()> on_failure_ GUARDED_BY(mu_);
    std::string pending_ GUARDED_BY(mu_);
    bool flushing_ GUARDED_BY(mu_) = false;
    std::optional<std::string> failure_ GUARDED_BY(mu_);
};

// Threads taking turns at reading one input (leader and followers). One
// thread at a time reads. When it reads a call and an idle thread is still
// awake after its last call (see SpinWindow), that thread runs the call (its
// caches are warm) and the reader reads on; else the reader hands reading to
// the most recently idle thread and runs the call itself. Either way no
// thread wake-up sits between reading a call and running it. While every
// other thread is running a call, the reader queues the call (waiting for
// room past `max_queued`) and reads on, so what the reader answers itself is
// never held up by calls. At most `workers` calls run at once.
class LeaderFollowers {
public:
    // The reader's turn: reads until it has a call to run and returns it, or
    // returns an empty function at the end of input. One thread at a time
    // runs it; successive turns may run on different threads.
    using NextCall = std::function<std::function<void()>()>;

    // With `spin`, a thread that has ended a call stays awake for the reading
    // turn until spin->until() (one such thread at a time) before it sleeps.
    explicit LeaderFollowers(size_t workers, size_t max_queued = 1024, SpinWindow* spin = nullptr);

    // Serves `next` on the calling thread and `workers` threads more until
    // the end of input; returns once every call has ended. Once per object.
    void run(const NextCall& next);

private:
    // An idle thread's wake-up call; lives as long as run().
    struct Idle {
        std::condition_variable_any cv;
        std::atomic<bool> woken{false};
        std::function<void()> call;  // under mu_: a call handed over with the wake-up
        SpinWindow::Yields yields;   // this thread's, while it waits awake
    };
    void member(Idle& me, const NextCall& next) LOCKS_EXCLUDED(mu_);
    // Reads until a call is handed to this thread or the input ends; mu_ is
    // released while reading and running a call.
    void lead(const NextCall& next) EXCLUSIVE_LOCKS_REQUIRED(mu_);
    // Idle until woken: awake for a while when `awake`, then asleep.
    void wait_idle(Idle& me, bool awake) EXCLUSIVE_LOCKS_REQUIRED(mu_);

    const size_t workers_;
    const size_t max_queued_;
    SpinWindow* spin_;
    Mutex mu_;
    std::condition_variable_any room_;
    std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
    // Idle threads, the most recently idle last: the reading turn goes to
    // that one (unless another is awake), so its caches are warm.
    std::vector<Idle*> idle_ GUARDED_BY(mu_);
    size_t running_ GUARDED_BY(mu_) = 0;          // calls running
    bool reading_ GUARDED_BY(mu_) = false;        // some thread holds the reader's turn
    bool ended_ GUARDED_BY(mu_) = false;          // the input has ended: no more turns
    Idle* awake_idle_ GUARDED_BY(mu_) = nullptr;  // the idle thread polling for a call, if any
};

// Calls run beside a LeaderFollowers on threads of their own (the long lane
// and the write lane of SessionHandler), taken in the order posted, at most
// `workers` at once. Threads start as calls come, up to `workers`; at most
// `max_queued` calls wait for one, beyond that post() waits for room.
// With `spin`, a thread that has ended a call stays awake for the next one
// until spin->until() (one such thread at a time) before it sleeps.
class SideLane {
public:
    explicit SideLane(size_t workers, size_t max_queued = 1024, SpinWindow* spin = nullptr);
    ~SideLane();  // join()
    SideLane(const SideLane&) = delete;
    SideLane& operator=(const SideLane&) = delete;

    void post(std::function<void()> call) LOCKS_EXCLUDED(mu_);
    // Returns once every call posted has ended; the lane takes no more.
    void join() LOCKS_EXCLUDED(mu_);

private:
    // Runs queued calls; waits for more unless `until_empty`, until join().
    void serve(bool until_empty) LOCKS_EXCLUDED(mu_);

    const size_t workers_;
    const size_t max_queued_;
    SpinWindow* spin_;
    Mutex mu_;
    std::condition_variable_any room_;  // a queued call was taken
    std::condition_variable_any work_;  // a call was queued, or the lane ends
    std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
    std::atomic<size_t> queued_{0};  // queue_.size(), for the awake thread's polling
    std::vector<std::thread> threads_ GUARDED_BY(mu_);
    size_t idle_ GUARDED_BY(mu_) = 0;
    bool awake_ GUARDED_BY(mu_) = false;  // a thread polls for the next call
    bool ended_ GUARDED_BY(mu_) = false;
};

// How one MCP session treats its requests.
struct SessionHandler {
    // Answers one request (any thread).
    std::function<Reply(const Message&)> handle;
    // True for requests that may run beside others ("tools/call"): on the
    // thread that read them, while another thread reads on. Every other
    // request is answered by the reading thread before it reads on.
    std::function<bool(const Message&)> pooled;
    // After the initialize answer was written.
    std::function<void()> on_initialized;
    // When serving has ended and every request in flight was answered.
    std::function<void()> on_shutdown;
    size_t workers = 0;  // calls at once; 0 = one per processor (at least 2)
    // True for pooled requests that may wait for a write lock: they run in a
    // SideLane of `workers` threads of their own (the write lane), so that
    // writes waiting behind a stopped holder, however many, never hold the
    // others; the reader never waits for room in it. Null: no such lane.
    std::function<bool(const Message&)> writes;
    // Any other pooled request whose line is longer than this runs in a
    // SideLane of `workers` threads of its own (the long lane), so that long
    // calls (a pasted log as a query), however many, never hold the others;
    // 0: no such lane.
    size_t long_call_bytes = 0;
    // How long threads stay awake for the next request after a reply (see
    // SpinWindow); zero: they sleep at once.
    std::chrono::microseconds spin{0};
};

// Serves one MCP session: the handshake ("ping" and a "server/discover"
// probe answered, then "initialize" required), then every request until end of input; requests in flight are
// answered before it returns. Errors (their text follows "MCP server error: "
// in the caller's message): "connection closed: initialize request",
// "expect initialized request, but received: {}", "Send message error {},
// when {}", "failed to read standard input: {}".
Status serve(int in_fd, int out_fd, const SessionHandler& handler);

}  // namespace qv::server::jsonrpc
