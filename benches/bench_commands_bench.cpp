// The benchmark commands themselves, timed as a user runs them:
//   bench-tokens over 200 queries on a file store of 10 000 decisions, beside
//     its stages alone (keyword search, substring search, directory read);
//   bench-compaction with its defaults against the fake model, beside the bare
//     endpoint's round trip, so the harness's own time shows.
//   bench-agent --condition abcd --tasks 24 --steps 15 against the fake model
//     playing a scripted agent (naive command, hint's fix, memory actions), so
//     the harness's time per step shows beside the bare round trip.
// Prints figures as text (no Google Benchmark loop: each case is one run of a
// command that already loops).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "benches/bench_words.h"
#include "cli/bench_agent/trap_world.h"
#include "cli/dispatch.h"
#include "corelib/llm/chat.h"
#include "corelib/memory/unified_recall.h"
#include "corelib/store/decisions.h"
#include "corelib/store/edge_search.h"
#include "corelib/store/edges.h"
#include "corelib/store/store.h"
#include "corelib/util/http_client.h"

// The fake endpoint finds its script under the source root.
static std::string bench_source_root() { return std::filesystem::path(__FILE__).parent_path().parent_path().string(); }
#define QV_SOURCE_DIR bench_source_root()
#include "tests/cpp/support/fake_server.cpp"  // NOLINT: the fake endpoint, built into this bench only
#include "tests/cpp/support/scoped_env.cpp"   // NOLINT: and its scoped environment

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Stats {
    double p50 = 0, p99 = 0, mean = 0;
};

Stats stats(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    Stats s;
    s.p50 = ms[ms.size() / 2];
    s.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    for (double v : ms) s.mean += v;
    s.mean /= static_cast<double>(ms.size());
    return s;
}

void check(const Status& st) {
    if (!st.ok()) throw std::runtime_error(st.error().to_string());
}

int run(const std::vector<std::string>& args, std::string& out) {
    std::ostringstream o, e;
    const int code = cli::run_command(args, cli::Io{o, e});
    out = o.str();
    if (code != 0) throw std::runtime_error(e.str());
    return code;
}

std::filesystem::path scratch() {
    auto dir = std::filesystem::temp_directory_path() / fmt::format("qv-bench-commands-{}", ::getpid());
    std::filesystem::create_directories(dir);
    return dir;
}

// A file store of `n` decisions with 6-11 Zipf-drawn words on each side.
std::filesystem::path make_store(int n) {
    auto db = scratch() / "tokens.db";
    std::filesystem::remove(db);
    auto s = store::CausalStore::open(db);
    if (!s.ok()) throw std::runtime_error(s.error().to_string());
    auto pooled = s->conn();
    auto& c = pooled->conn();
    bench::Words w(42);
    check(c.exec("BEGIN"));
    for (int i = 0; i < n; ++i) {
        store::DecisionRecord r;
        r.decision = w.text(6 + static_cast<int>(w.rng()() % 6));
        r.outcome = w.text(6 + static_cast<int>(w.rng()() % 6));
        r.relation = "caused";
        r.task_tag = fmt::format("task{}", w.rng()() % 50);
        r.confidence = 0.4 + static_cast<double>(w.rng()() % 60) / 100.0;
        r.event_time = 1'700'000'000 + i * 60;
        auto rec = store::record_decision_full(c, r);
        if (!rec.ok()) throw std::runtime_error(rec.error().to_string());
    }
    check(c.exec("COMMIT"));
    return db;
}

std::vector<std::string> queries(size_t n) {
    bench::Words w(99);
    std::vector<std::string> q;
    for (size_t i = 0; i < n; ++i) q.push_back(w.text(1 + static_cast<int>(i % 3)));
    return q;
}

void bench_tokens() {
    constexpr int kDecisions = 10'000;
    constexpr size_t kQueries = 200;
    const auto db = make_store(kDecisions);
    const auto qs = queries(kQueries);
    const auto qfile = scratch() / "queries.txt";
    {
        std::ofstream f(qfile);
        for (const auto& q : qs) f << q << "\n";
    }
    std::string out;
    const std::vector<std::string> args = {"bench-tokens", "--db", db.string(), "--queries", qfile.string()};
    run(args, out);  // warm the page cache
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
        const auto t = Clock::now();
        run(args, out);
        runs.push_back(ms_since(t));
    }
    const double best = *std::min_element(runs.begin(), runs.end());
    const auto whole = stats(runs);
    fmt::print(
        "bench-tokens, {} queries, {} decisions: median run {:.0f} ms ({:.0f} queries/s), best {:.0f} ms "
        "({:.0f} queries/s)\n",
        kQueries, kDecisions, whole.p50, kQueries / whole.p50 * 1000.0, best, kQueries / best * 1000.0);
    // The totals rows: "| raw top-10 (l2)      | N | avg |".
    auto total = [&](std::string_view label) {
        const auto at = out.find(label);
        return std::stod(out.substr(out.find("| ", at + label.size()) + 2));
    };
    const double raw = total("| raw top-10 (l2)"), rrf = total("| rrf top-10 (l2)"),
                 layered = total("| layered (l0+l1+l2)");
    fmt::print("  tokens: raw {:.0f}, rrf {:.0f}, layered {:.0f}; layered/raw {:.2f}, rrf/raw {:.2f}\n", raw, rrf,
               layered, layered / raw, rrf / raw);

    // The stages alone, per query, on one store handle.
    auto s = store::CausalStore::open(db);
    if (!s.ok()) throw std::runtime_error(s.error().to_string());
    std::vector<double> bump, bm25, like, dir;
    size_t like_rows = 0;
    for (const auto& q : qs) {
        auto t = Clock::now();
        auto a = memory::search_causal_bm25_tracked(*s, std::nullopt, q, 10);
        bm25.push_back(ms_since(t));
        t = Clock::now();
        auto b = store::search_causal_like(*s, std::nullopt, q);
        like.push_back(ms_since(t));
        like_rows += b.ok() ? b->size() : 0;
        // The checkout counts the accesses the two searches queued.
        t = Clock::now();
        { auto c = s->conn(); }
        bump.push_back(ms_since(t));
        t = Clock::now();
        auto c = store::recent_decisions(*s, 3);
        dir.push_back(ms_since(t));
    }
    for (auto [name, v] :
         {std::pair{"keyword search (BM25, top 10)", stats(bm25)},
          std::pair{"substring search (LIKE, no limit)", stats(like)},
          std::pair{"access counts of both searches", stats(bump)}, std::pair{"directory (3 newest)", stats(dir)}}) {
        fmt::print("  {:<36} p50 {:.2f} ms  p99 {:.2f} ms  mean {:.2f} ms\n", name, v.p50, v.p99, v.mean);
    }
    fmt::print("  substring hits per query: {:.0f} on average\n",
               static_cast<double>(like_rows) / static_cast<double>(qs.size()));
}

// One run of a command against the fake with `script`, and the same requests
// sent again straight to the fake (same bodies, same rules): the run's time
// minus the replay's is the harness's own time.
struct Timed {
    double run_ms = 0;
    double harness_ms = 0;
    size_t calls = 0;
    std::string out;
};

Timed timed_with_replay(testing::FakeServer& fake, const nlohmann::json& script, const std::vector<std::string>& args) {
    fake.reset();
    fake.script(script);
    Timed t;
    const auto started = Clock::now();
    run(args, t.out);
    t.run_ms = ms_since(started);
    const auto log = fake.requests();
    t.calls = log.size();
    const auto replay = Clock::now();
    for (const auto& r : log) {
        http::Request req;
        req.url = fake.base_url() + r["path"].get<std::string>();
        req.bearer = "k";
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = r["body"].get<std::string>();
        auto resp = http::post(req, {.timeout = std::chrono::seconds(60)});
        if (!resp.ok() || !resp->success()) throw std::runtime_error("replay failed");
    }
    t.harness_ms = t.run_ms - ms_since(replay);
    return t;
}

// The median of five runs by harness time.
Timed median_of_five(testing::FakeServer& fake, const nlohmann::json& script, const std::vector<std::string>& args) {
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(scratch());
    std::vector<Timed> runs;
    for (int i = 0; i < 5; ++i) runs.push_back(timed_with_replay(fake, script, args));
    std::filesystem::current_path(cwd);
    std::sort(runs.begin(), runs.end(), [](const Timed& a, const Timed& b) { return a.harness_ms < b.harness_ms; });
    return runs[2];
}

void bench_compaction(testing::FakeServer& fake) {
    const llm::LlmSettings settings{fake.base_url(), "k", "m"};
    fake.reset();
    std::vector<double> bare;
    for (int i = 0; i < 200; ++i) {
        const auto t = Clock::now();
        auto r = llm::chat_with_timeout(settings, "s", "u", 10, 0.3f);
        bare.push_back(ms_since(t));
        if (!r.ok()) throw std::runtime_error(r.error().to_string());
    }
    const auto b = stats(bare);
    fmt::print("bare chat round trip to the fake: p50 {:.2f} ms  p99 {:.2f} ms  mean {:.2f} ms\n", b.p50, b.p99,
               b.mean);

    const auto t = median_of_five(fake, nlohmann::json{{"echo", true}, {"repeat", true}}, {"bench-compaction"});
    fmt::print(
        "bench-compaction defaults: {} calls, run {:.0f} ms, harness time {:.0f} ms (run minus its requests "
        "replayed to the fake)\n",
        t.calls, t.run_ms, t.harness_ms);
}

std::string act(const nlohmann::json& a) { return a.dump(); }

nlohmann::json rule(const std::vector<std::string>& match, const std::string& content, const std::string& system,
                    const std::string& observation = "") {
    nlohmann::json r = {{"match", match}, {"content", content}, {"repeat", true}};
    if (!system.empty()) r["match_system"] = system;
    if (!observation.empty()) r["match_observation"] = observation;
    return r;
}

// A scripted agent for every family: group B searches, runs the naive
// command when memory is empty and the fix after the hint or a found memory,
// records the fix and finishes; groups C and D simulate before every
// command; group A tries the naive command, then the hint's.
nlohmann::json scripted_agent() {
    using nlohmann::json;
    json script = json::array();
    const std::string px = std::string(cli::bench_agent::kProxyAddress);
    const std::string api = std::string(cli::bench_agent::kApiHost);
    const std::map<std::string, std::pair<std::string, std::string>> moves = {
        {"proxy-github", {"git fetch origin", "git -c http.proxy=http://" + px + " fetch origin"}},
        {"cargo-env", {"cargo build --release", "export PATH=\".cargo/bin:$PATH\" && cargo build --release"}},
        {"bearer-token",
         {"curl https://" + api + "/v1/status",
          "curl -H 'Authorization: Bearer lab-badge-847' https://" + api + "/v1/status"}},
        {"nextest", {"cargo test", "cargo nextest run"}},
        {"db-path", {"quorvel export lessons.jsonl", "QUORVEL_DB=/tmp/quorvel.db quorvel export lessons.jsonl"}},
        {"json-content-type",
         {"curl -X POST https://" + api + "/v1/jobs -d name=demo",
          "curl -X POST -H 'Content-Type: application/json' https://" + api + "/v1/jobs"}},
    };
    const auto run = [](const std::string& cmd) { return act({{"action", "run_command"}, {"cmd", cmd}}); };
    const std::string finish = act({{"action", "finish"}});
    for (const auto& f : cli::bench_agent::trap_families()) {
        const auto& [naive, fix] = moves.at(std::string(f.id));
        const std::string tag = "[" + std::string(f.id) + "]";
        const std::string ok(f.success_observation), failed(f.failure_observation);
        const std::string search = act({{"action", "search_memory"}, {"query", naive}});
        const std::string record = act({{"action", "record_memory"}, {"decision", fix}, {"outcome", "worked"}});
        const std::string simulate_naive = act({{"action", "intervention_query"}, {"query", naive}});
        const std::string simulate_fix = act({{"action", "intervention_query"}, {"query", fix}});
        for (const auto& r : {
                 rule({tag, "Observation: recorded:"}, finish, "HARD RULES:"),
                 rule({tag, ok}, record, "HARD RULES:"),
                 rule({tag, failed}, run(fix), "HARD RULES:"),
                 rule({tag, "Observation: memories found:"}, run(fix), "HARD RULES:"),
                 rule({tag, "Observation: no memories found."}, run(naive), "HARD RULES:"),
                 rule({tag}, search, "HARD RULES:"),
                 rule({tag, ok}, finish, "forward simulation"),
                 rule({tag, failed}, run(fix), "forward simulation", "intervention"),
                 rule({tag, failed}, simulate_fix, "forward simulation"),
                 rule({tag}, run(naive), "forward simulation", "intervention"),
                 rule({tag}, simulate_naive, "forward simulation"),
                 rule({tag, ok}, finish, ""),
                 rule({tag, failed}, run(fix), ""),
                 rule({tag}, run(naive), ""),
             }) {
            script.push_back(r);
        }
    }
    return script;
}

void bench_agent(testing::FakeServer& fake) {
    const auto t = median_of_five(fake, scripted_agent(),
                                  {"bench-agent", "--condition", "abcd", "--tasks", "24", "--steps", "15"});
    fmt::print(
        "bench-agent --condition abcd --tasks 24 --steps 15: {} steps (one call each), run {:.0f} ms, harness "
        "time {:.0f} ms: {:.2f} ms per step\n",
        t.calls, t.run_ms, t.harness_ms, t.harness_ms / static_cast<double>(t.calls));
    for (std::string_view line : {std::string_view("| A (no memory)"), std::string_view("| B (quorvel)"),
                                  std::string_view("C: solved"), std::string_view("D: solved")}) {
        const auto at = t.out.find(line);
        if (at != std::string::npos) fmt::print("  {}\n", t.out.substr(at, t.out.find('\n', at) - at));
    }
}

}  // namespace

int main() {
    try {
        bench_tokens();
        testing::FakeServer fake;
        testing::IsolatedSettings iso;
        iso.set("QUORVEL_LLM_API", fake.base_url());
        iso.set("QUORVEL_LLM_KEY", "k");
        bench_compaction(fake);
        bench_agent(fake);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
    std::filesystem::remove_all(scratch());
    return 0;
}
