// The per-request cost of the tenant layer at /mcp: the token reload check
// with the lookup, and a pool hit, beside their bare parts measured in the
// same run (a SHA-256 of the token, an unordered_map find under a mutex).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>

#include "cli/tenant/tenant_pool.h"
#include "cli/tenant/tenant_tokens.h"
#include "cli/tenant/token_sources.h"
#include "corelib/memory/memory.h"

namespace {

using namespace qv;
namespace fs = std::filesystem;

struct Dir {
    fs::path path;
    Dir() {
        std::random_device rd;
        path = fs::temp_directory_path() / ("qv-tenant-bench-" + std::to_string(rd()));
        fs::create_directories(path);
    }
    ~Dir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// `n` tokens, half plain and half by digest, spread over `tenants` tenants.
fs::path write_tokens(const fs::path& dir, int n, int tenants) {
    fs::path file = dir / "tokens.json";
    std::ofstream out(file);
    out << "{";
    for (int i = 0; i < n; ++i) {
        std::string token = "token-of-some-length-" + std::to_string(i);
        std::string key = i % 2 == 0 ? token : "sha256:" + tenant::token_digest(token);
        out << (i ? "," : "") << "\"" << key << "\":\"tenant-" << i % tenants << "\"";
    }
    out << "}";
    return file;
}

void BM_TokenDigestOnly(benchmark::State& state) {
    std::string token = "token-of-some-length-17";
    for (auto _ : state) benchmark::DoNotOptimize(tenant::token_digest(token));
}
BENCHMARK(BM_TokenDigestOnly);

// What every tokened /mcp request pays before the pool: reload (listing and
// one metadata call, nothing read) and lookup (one digest, every entry).
void BM_TokenReloadAndLookup(benchmark::State& state) {
    Dir dir;
    auto tokens = tenant::TenantTokens::load(write_tokens(dir.path, static_cast<int>(state.range(0)), 32));
    std::string token = "token-of-some-length-" + std::to_string(state.range(0) - 1);
    for (auto _ : state) {
        tokens->reload();
        benchmark::DoNotOptimize(tokens->lookup(token));
    }
}
BENCHMARK(BM_TokenReloadAndLookup)->Arg(32)->Arg(1024);

void BM_MapFindUnderMutex(benchmark::State& state) {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<int>> map;
    for (int i = 0; i < 8; ++i) map.emplace("tenant-" + std::to_string(i), std::make_shared<int>(i));
    int i = 0;
    for (auto _ : state) {
        std::lock_guard lock(mu);
        benchmark::DoNotOptimize(map.find("tenant-" + std::to_string(i++ % 8))->second);
    }
}
BENCHMARK(BM_MapFindUnderMutex);

// A pooled tenant: tick, map find, handle copy.
void BM_PoolHit(benchmark::State& state) {
    Dir dir;
    tenant::TenantPool pool(dir.path / "tenants", 8);
    for (int i = 0; i < 8; ++i) (void)pool.get_or_open("tenant-" + std::to_string(i));
    int i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(pool.get_or_open("tenant-" + std::to_string(i++ % 8)));
}
BENCHMARK(BM_PoolHit);

}  // namespace

BENCHMARK_MAIN();
