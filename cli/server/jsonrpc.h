// JSON-RPC 2.0 over newline-delimited streams: message decoding, reply
// encoding, a blocking line reader, a whole-line reply writer, a worker pool,
// and the MCP session loop that ties them together.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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

// Reads lines from a file descriptor (pipe, socket, tty or regular file),
// blocking. Lines have no length limit; the last line may lack its "\n".
class LineReader {
public:
    explicit LineReader(int fd);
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
    std::function<void()> on_failure_;
    mutable std::mutex mu_;
    std::string pending_;
    bool flushing_ = false;
    std::optional<std::string> failure_;
};

// Fixed set of threads running queued tasks; submit() blocks while the
// queue is full. join() runs every queued task, then stops the threads.
class WorkerPool {
public:
    explicit WorkerPool(size_t threads, size_t max_queued = 1024);
    ~WorkerPool();
    void submit(std::function<void()> task);
    void join();

private:
    // An idle worker's wake-up call; lives on that worker's stack.
    struct Idle {
        std::condition_variable cv;
        bool woken = false;
    };
    void run();
    std::mutex mu_;
    std::condition_variable room_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    // Idle workers, the most recently idle last: a task wakes that one, so a
    // stream of calls one after another stays on one thread whose caches
    // (CPU, per-thread workspaces) are warm, instead of visiting every core.
    std::vector<Idle*> idle_;
    size_t max_queued_;
    size_t blocked_submitters_ = 0;
    bool stopping_ = false;
};

// How one MCP session treats its requests.
struct SessionHandler {
    // Answers one request (any thread).
    std::function<Reply(const Message&)> handle;
    // True for requests that run on the worker pool ("tools/call"); every
    // other request is answered inline on the reader thread.
    std::function<bool(const Message&)> pooled;
    // After the initialize answer was written.
    std::function<void()> on_initialized;
    // When serving has ended and every request in flight was answered.
    std::function<void()> on_shutdown;
    size_t workers = 0;  // 0 = one per processor (at least 2)
};

// Serves one MCP session: the handshake ("ping" and a "server/discover"
// probe answered, then "initialize" required), then every request until end of input; requests in flight are
// answered before it returns. Errors (their text follows "MCP server error: "
// in the caller's message): "connection closed: initialize request",
// "expect initialized request, but received: {}", "Send message error {},
// when {}", "failed to read standard input: {}".
Status serve(int in_fd, int out_fd, const SessionHandler& handler);

}  // namespace qv::server::jsonrpc
