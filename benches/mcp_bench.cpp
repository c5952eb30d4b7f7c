// MCP server overhead: pipelined pings through the stdio loop, and tool calls
// whose operation answers at once (no store), in process and through the loop.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include "cli/server/jsonrpc.h"
#include "cli/server/stdio.h"
#include "corelib/memory/memory.h"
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

}  // namespace

BENCHMARK_MAIN();
