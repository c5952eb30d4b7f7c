// `embed` over 10k live edges without vectors against the fake embeddings
// endpoint (tests/support/fake_endpoints.py, 1536-d vectors, no delay),
// beside the endpoint's bare rate from one client in the same run: the same
// POST through one kept-alive HTTP client with the reply left undecoded. Two
// more baselines place the time of one item: the request with its reply
// decoded (embed::embed_text_client) and the vector write alone
// (store::upsert_edge_embedding of 10k vectors).
//
// Per-item times of `embed` are the gaps between its report lines, taken as
// each line reaches its output stream.
//
// Usage: embed_backfill_bench [work-dir] (default: a fresh directory under /tmp).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "benches/bench_words.h"
#include "cli/commands/embed_backfill.h"
#include "corelib/embed/embed.h"
#include "corelib/store/store.h"
#include "corelib/store/vectors.h"
#include "corelib/util/http_client.h"
#include "corelib/util/json.h"
// The fake endpoint finds its script under the source root, three levels
// above this program (build/bench/<program>).
static std::string bench_source_root() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path().string();
}
#define QV_SOURCE_DIR bench_source_root()
#include "tests/cpp/support/fake_server.cpp"  // NOLINT: the fake endpoint, built into this bench only
#include "tests/cpp/support/scoped_env.cpp"   // NOLINT: and its scoped environment

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

constexpr int kDim = 1536;
constexpr int kEdges = 10000;
constexpr int kBareRequests = 3000;
constexpr int kRounds = 2;
constexpr const char* kModel = "text-embedding-3-small";

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return fmt::format("{} {} {}", a, b, c);
}

// Per-item times and the rate of one measured case.
struct Figures {
    std::vector<double> item_ms;
    double total_ms = 0;
    double per_sec() const { return static_cast<double>(item_ms.size()) / (total_ms / 1000); }
};

// Drops what is written, noting the time of each line that reports an item.
class LineClock : public std::streambuf {
public:
    std::vector<Clock::time_point> items;

protected:
    int overflow(int c) override {
        if (c == '\n') end_line();
        else line_.push_back(static_cast<char>(c));
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        for (std::streamsize i = 0; i < n; ++i) overflow(s[i]);
        return n;
    }

private:
    void end_line() {
        if (line_.starts_with("  [")) items.push_back(Clock::now());
        line_.clear();
    }
    std::string line_;
};

std::string request_body(const std::string& text) {
    json::OJson body = json::OJson::object();
    body["model"] = kModel;
    body["input"] = text;
    return json::dump(body);
}

std::vector<std::string> edge_texts(int n) {
    bench::Words words(26);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(words.text(8) + " " + words.text(10));
    return out;
}

Figures bare_posts(const std::string& base, const std::vector<std::string>& texts) {
    http::Client client(http::ClientOptions{std::chrono::seconds(8)});
    http::Request req;
    req.url = base + "/embeddings";
    req.bearer = "k";
    req.headers.emplace_back("Content-Type", "application/json");
    Figures f;
    const auto t0 = Clock::now();
    for (const auto& text : texts) {
        req.body = request_body(text);
        const auto s = Clock::now();
        auto resp = client.post(req);
        if (!resp.ok() || !resp->success()) throw std::runtime_error("bare request failed");
        f.item_ms.push_back(ms_between(s, Clock::now()));
    }
    f.total_ms = ms_between(t0, Clock::now());
    return f;
}

Figures decoded_posts(const embed::Embedder& embedder, const std::vector<std::string>& texts) {
    Figures f;
    const auto t0 = Clock::now();
    for (const auto& text : texts) {
        const auto s = Clock::now();
        auto v = embed::embed_text_client(embedder, text);
        if (!v.ok() || v->size() != kDim) throw std::runtime_error("embedding request failed");
        f.item_ms.push_back(ms_between(s, Clock::now()));
    }
    f.total_ms = ms_between(t0, Clock::now());
    return f;
}

// A store of kEdges live edges without vectors, built once per work dir.
std::filesystem::path edge_store(const std::filesystem::path& dir, const std::vector<std::string>& texts) {
    const auto path = dir / "edges_template.db";
    if (std::filesystem::exists(path)) return path;
    auto s = store::CausalStore::open(path);
    if (!s.ok()) throw std::runtime_error(s.error().to_string());
    auto pc = s->conn();
    if (!pc.ok()) throw std::runtime_error(pc.error().to_string());
    auto& c = **pc;
    auto tx = sqlite::Transaction::begin(c, sqlite::Transaction::Kind::Immediate);
    auto chunk = c.prepare("INSERT INTO chunks (id, text, created_at) VALUES (?1, ?2, 1700000000)");
    auto edge = c.prepare(
        "INSERT INTO causal_edges (from_id, to_id, relation, confidence, discovered_by, event_time, discovered_at)"
        " VALUES (?1, ?2, 'caused', 0.6, 'llm_inferred', 1700000000, 1700000000)");
    if (!tx.ok() || !chunk.ok() || !edge.ok()) throw std::runtime_error("prepare");
    for (int i = 0; i < kEdges; ++i) {
        const std::string& t = texts[static_cast<size_t>(i)];
        const size_t cut = t.find(' ', t.size() / 2);
        const std::string d = fmt::format("d{}", i), o = fmt::format("o{}", i);
        (void)chunk->bind_all(d, t.substr(0, cut));
        (void)chunk->execute();
        (void)chunk->bind_all(o, t.substr(cut + 1));
        (void)chunk->execute();
        (void)edge->bind_all(d, o);
        (void)edge->execute();
    }
    if (!tx->commit().ok()) throw std::runtime_error("commit");
    (void)c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return path;
}

std::filesystem::path fresh_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
    for (const char* ext : {"", "-wal", "-shm"}) std::filesystem::remove(to.string() + ext);
    std::filesystem::copy_file(from, to);
    return to;
}

Figures run_embed(const std::filesystem::path& db) {
    LineClock lines;
    std::ostream out(&lines);
    std::ostringstream err;
    const auto t0 = Clock::now();
    auto result = cli::commands::cmd_embed({"--db", db.string()}, cli::Io{out, err});
    const auto t1 = Clock::now();
    if (result.code() != 0 || lines.items.size() != kEdges) throw std::runtime_error("embed failed: " + err.str());
    Figures f;
    for (size_t i = 0; i < lines.items.size(); ++i)
        f.item_ms.push_back(ms_between(i == 0 ? t0 : lines.items[i - 1], lines.items[i]));
    f.total_ms = ms_between(t0, t1);
    return f;
}

Figures vector_writes(const std::filesystem::path& db) {
    auto s = store::CausalStore::open(db);
    if (!s.ok()) throw std::runtime_error(s.error().to_string());
    std::vector<float> v(kDim);
    for (int i = 0; i < kDim; ++i) v[static_cast<size_t>(i)] = static_cast<float>(i % 97) / 97.0f - 0.5f;
    Figures f;
    const auto t0 = Clock::now();
    for (int id = 1; id <= kEdges; ++id) {
        const auto s0 = Clock::now();
        if (!store::upsert_edge_embedding(*s, id, kModel, v).ok()) throw std::runtime_error("write failed");
        f.item_ms.push_back(ms_between(s0, Clock::now()));
    }
    f.total_ms = ms_between(t0, Clock::now());
    return f;
}

void row(const char* name, const Figures& f, double baseline_per_sec) {
    fmt::print("| {} | {} | {:.3f} ms | {:.3f} ms | {:.0f}/s | {:.2f}x |\n", name, f.item_ms.size(),
               pct(f.item_ms, 0.5), pct(f.item_ms, 0.99), f.per_sec(), f.per_sec() / baseline_per_sec);
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path dir =
        argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path() / "qv_embed_bench";
    std::filesystem::create_directories(dir);
    testing::FakeServer fake(kDim);
    const std::string base = fake.base_url() + "/v1";
    testing::ScopedEnv env{{"QUORVEL_EMBED_API", base}, {"QUORVEL_EMBED_KEY", "k"}, {"QUORVEL_EMBED_MODEL", kModel}};

    const auto texts = edge_texts(kEdges);
    const auto store_template = edge_store(dir, texts);
    const std::vector<std::string> sample(texts.begin(), texts.begin() + kBareRequests);
    const embed::Embedder embedder = embed::build_http_client(embed::EmbedSettings{base, "k", kModel});
    (void)decoded_posts(embedder, std::vector<std::string>(texts.begin(), texts.begin() + 200));  // warm-up

    fmt::print("load average before: {}\n", load_average());
    fmt::print("| case | items | p50 | p99 | throughput (mean) | vs bare |\n|---|---|---|---|---|---|\n");
    for (int round = 0; round < kRounds; ++round) {
        const Figures bare = bare_posts(base, sample);
        const Figures decoded = decoded_posts(embedder, sample);
        const Figures embed = run_embed(fresh_copy(store_template, dir / "embed.db"));
        const Figures writes = vector_writes(fresh_copy(store_template, dir / "writes.db"));
        fmt::print("| round {} | | | | | |\n", round + 1);
        row("bare POST /embeddings, one client (baseline)", bare, bare.per_sec());
        row("POST + reply decoded (embed_text_client)", decoded, bare.per_sec());
        row("`embed` of 10k edges", embed, bare.per_sec());
        row("vector write alone (upsert_edge_embedding)", writes, bare.per_sec());
    }
    fmt::print("load average after: {}\n", load_average());
    return 0;
}
