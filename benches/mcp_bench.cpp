// MCP server overhead: pipelined pings through the stdio loop, and tool calls
// whose operation answers at once (no store), in process and through the loop;
// then one call at a time as a client waits for each reply (a quick call, and
// search_memory on a file store beside the same search called directly).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "benches/bench_timing.h"
#include "benches/bench_words.h"
#include "cli/server/jsonrpc.h"
#include "cli/server/stdio.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/store/store.h"
#include "corelib/util/json.h"

namespace {

using namespace qv;

// An operation that refuses its argument before any database work, as a
// bad scope is refused.
std::shared_ptr<server::Operations> quick_ops() {
    auto ops = std::make_shared<server::Operations>();
    ops->of<memory::ops::SearchMemoryParams>() = [](const memory::ops::MemoryPtr&,
                                                    const memory::ops::SearchMemoryParams& args) {
        return "❌ Invalid scope '" + args.scope.value_or("") + "' — use one of: user, session, agent";
    };
    return ops;
}

const char* kInit = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})";
const char* kCall =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"search_memory","arguments":{"query":"deploy","scope":"galaxy"}}})";

// Writes `lines` into the server's input from one thread and drains its
// output on another; returns when the session has ended.
void run_session(const std::string& input) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    std::thread writer([&] {
        const char* p = input.data();
        size_t left = input.size();
        while (left > 0) {
            ssize_t n = ::write(in[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<size_t>(n);
        }
        ::close(in[1]);
    });
    std::thread drain([&] {
        char buf[1 << 16];
        while (::read(out[0], buf, sizeof buf) > 0) {}
    });
    Status st = server::serve_stdio(server::MemoryServer(nullptr, server::kTransportStdio, quick_ops()), in[0], out[1]);
    ::close(out[1]);
    writer.join();
    drain.join();
    ::close(in[0]);
    ::close(out[0]);
    if (!st.ok()) std::abort();
}

void BM_PingsPipelined(benchmark::State& state) {
    std::signal(SIGPIPE, SIG_IGN);
    const int n = static_cast<int>(state.range(0));
    std::string input = std::string(kInit) + "\n";
    for (int i = 1; i <= n; ++i)
        input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                 R"(,"method":"ping"})"
                 "\n";
    for (auto _ : state) run_session(input);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PingsPipelined)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ToolCallsPipelined(benchmark::State& state) {
    std::signal(SIGPIPE, SIG_IGN);
    const int n = static_cast<int>(state.range(0));
    std::string input = std::string(kInit) + "\n";
    for (int i = 0; i < n; ++i) input += std::string(kCall) + "\n";
    for (auto _ : state) run_session(input);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ToolCallsPipelined)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One tools/call line from text to reply text on the calling thread.
void BM_ToolCallLine(benchmark::State& state) {
    server::MemoryServer s(nullptr, server::kTransportStdio, quick_ops());
    for (auto _ : state) {
        auto m = server::jsonrpc::decode(kCall);
        server::RequestContext ctx{m.id, nullptr};
        auto reply = s.handle_request(m.method, m.params, ctx);
        std::string line = server::jsonrpc::encode_reply(m.id, reply);
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_ToolCallLine);

// Decoding one tools/call message whose query is a pasted log of Arg bytes
// (the work an HTTP server does before it knows what the call is).
void BM_DecodeLongCall(benchmark::State& state) {
    std::string query;
    while (query.size() < static_cast<size_t>(state.range(0)))
        query += "2026-12-17T03:00:00Z worker-7 INFO ok shard=12\n";
    query.resize(static_cast<size_t>(state.range(0)));
    const std::string line = json::Json{{"jsonrpc", "2.0"},
                                        {"id", 1},
                                        {"method", "tools/call"},
                                        {"params", {{"name", "search_memory"}, {"arguments", {{"query", query}}}}}}
                                 .dump();
    for (auto _ : state) {
        auto m = server::jsonrpc::decode(line);
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_DecodeLongCall)->Arg(16 * 1024)->Arg(4 * 1024 * 1024)->Unit(benchmark::kMillisecond);

// The handler alone (arguments already decoded from the line).
void BM_ToolCallHandler(benchmark::State& state) {
    server::MemoryServer s(nullptr, server::kTransportStdio, quick_ops());
    auto m = server::jsonrpc::decode(kCall);
    for (auto _ : state) {
        server::RequestContext ctx{m.id, nullptr};
        auto reply = s.handle_request(m.method, m.params, ctx);
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_ToolCallHandler);

// The real operation on an in-memory store, refusing a bad scope before it
// reads anything.
void BM_RealRefusedCallLine(benchmark::State& state) {
    auto st = store::CausalStore::open_in_memory();
    if (!st.ok()) std::abort();
    server::MemoryServer s(memory::Memory::create(std::move(*st), "mcp-stdio"), server::kTransportStdio);
    for (auto _ : state) {
        auto m = server::jsonrpc::decode(kCall);
        server::RequestContext ctx{m.id, nullptr};
        auto reply = s.handle_request(m.method, m.params, ctx);
        std::string line = server::jsonrpc::encode_reply(m.id, reply);
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_RealRefusedCallLine);

// A session served on its own thread, driven one request at a time as a
// client does: write a line, read its reply.
class Session {
public:
    explicit Session(server::MemoryServer server) {
        if (::pipe(in_) != 0 || ::pipe(out_) != 0) std::abort();
        thread_ = std::thread([this, server = std::move(server)]() mutable {
            if (!server::serve_stdio(std::move(server), in_[0], out_[1]).ok()) std::abort();
        });
        call(kInit);
    }
    ~Session() {
        ::close(in_[1]);
        thread_.join();
        for (int fd : {in_[0], out_[0], out_[1]}) ::close(fd);
    }
    // Sends one line and returns its reply line.
    std::string call(std::string_view line) {
        std::string l = std::string(line) + "\n";
        if (::write(in_[1], l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::abort();
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string reply = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return reply;
            }
            char chunk[1 << 16];
            ssize_t n = ::read(out_[0], chunk, sizeof chunk);
            if (n <= 0) std::abort();
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int in_[2], out_[2];
    std::thread thread_;
    std::string buf_;
};

void BM_CallRoundTrip(benchmark::State& state) {
    std::signal(SIGPIPE, SIG_IGN);
    Session session(server::MemoryServer(nullptr, server::kTransportStdio, quick_ops()));
    bench::IterationTimes times;
    for (auto _ : state) times.time([&] { benchmark::DoNotOptimize(session.call(kCall)); });
    times.report(state);
}
BENCHMARK(BM_CallRoundTrip)->UseRealTime();

void BM_PingRoundTrip(benchmark::State& state) {
    std::signal(SIGPIPE, SIG_IGN);
    Session session(server::MemoryServer(nullptr, server::kTransportStdio, quick_ops()));
    bench::IterationTimes times;
    for (auto _ : state)
        times.time([&] { benchmark::DoNotOptimize(session.call(R"({"jsonrpc":"2.0","id":1,"method":"ping"})")); });
    times.report(state);
}
BENCHMARK(BM_PingRoundTrip)->UseRealTime();

// ---- search_memory through the session beside the same call in process ----

constexpr int kDecisions = 5000;

// A file store of decisions recorded through the operation, built once under
// the temp directory; each run works on a fresh copy.
std::filesystem::path search_store() {
    namespace fs = std::filesystem;
    const auto dir = fs::temp_directory_path() / "qv-mcp-bench";
    const auto base = dir / fmt::format("decisions-{}.db", kDecisions);
    if (!fs::exists(base)) {
        fs::create_directories(dir);
        const auto building = dir / "building.db";
        for (const char* ext : {"", "-wal", "-shm"}) fs::remove(building.string() + ext);
        {
            auto mem = memory::Memory::open(building, "bench");
            if (!mem.ok()) std::abort();
            bench::Words w(11);
            const char* rel[] = {"caused", "enabled", "prevented", "no_effect"};
            for (int i = 0; i < kDecisions; ++i) {
                std::string text =
                    memory::ops::record_decision(*mem, {.decision = w.text(8 + static_cast<int>(w.rng()() % 8)),
                                                        .outcome = w.text(6 + static_cast<int>(w.rng()() % 6)),
                                                        .relation = rel[w.rng()() % 4],
                                                        .task_tag = fmt::format("area{:02}", w.rng()() % 20)});
                if (text.rfind("✅", 0) != 0) std::abort();
            }
        }  // the last connection's close folds the log into the file
        for (const char* ext : {"-wal", "-shm"}) fs::remove(building.string() + ext);
        fs::rename(building, base);
    }
    auto copy = fs::temp_directory_path() / fmt::format("qv-mcp-bench-{}.db", ::getpid());
    for (const char* ext : {"", "-wal", "-shm"}) fs::remove(copy.string() + ext);
    fs::copy_file(base, copy);
    return copy;
}

std::shared_ptr<memory::Memory> open_warm(const std::filesystem::path& path) {
    auto mem = memory::Memory::open(path, "mcp-stdio");
    if (!mem.ok()) std::abort();
    (*mem)->ensure_graph();
    return *mem;
}

std::vector<std::string> queries() {
    bench::Words w(12);
    std::vector<std::string> q;
    for (int i = 0; i < 512; ++i) q.push_back(w.text(2 + static_cast<int>(w.rng()() % 3)));
    return q;
}

void BM_SearchInProcess(benchmark::State& state) {
    auto path = search_store();
    auto mem = open_warm(path);
    auto qs = queries();
    bench::IterationTimes times;
    size_t i = 0;
    for (auto _ : state)
        times.time([&] { benchmark::DoNotOptimize(memory::ops::search_memory(mem, {.query = qs[i++ % qs.size()]})); });
    times.report(state);
}
BENCHMARK(BM_SearchInProcess)->UseRealTime();

void BM_SearchRoundTrip(benchmark::State& state) {
    std::signal(SIGPIPE, SIG_IGN);
    auto path = search_store();
    Session session(server::MemoryServer(open_warm(path), server::kTransportStdio));
    auto qs = queries();
    std::vector<std::string> lines;
    for (size_t i = 0; i < qs.size(); ++i)
        lines.push_back(fmt::format(
            R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"search_memory","arguments":{{"query":"{}"}}}}}})",
            i, qs[i]));
    bench::IterationTimes times;
    size_t i = 0;
    for (auto _ : state) times.time([&] { benchmark::DoNotOptimize(session.call(lines[i++ % lines.size()])); });
    times.report(state);
}
BENCHMARK(BM_SearchRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
