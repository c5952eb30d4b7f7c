/*
 * Checks the Prometheus text rendered from a MetricsRegistry against complete expected strings,
 * and the store gauges against rows that the test itself writes. Two tests pin the clock and push
 * the same events through populate; one compares the text byte for byte, the other gives it to an
 * outside parser and inspects what comes back. Uptime is measured from the registry's
 * construction, so the clock has to be pinned before the registry is built. A store test follows
 * the gauges through invalidation and a failing count, and a threaded test looks for lost records.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "corelib/observability/metrics.h"
#include "corelib/store/decisions.h"
#include "corelib/store/edges.h"
#include "corelib/store/facts.h"
#include "corelib/store/store.h"
#include "corelib/util/clock.h"
#include "corelib/util/json.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

using namespace qv;
using observability::MetricsRegistry;

// A registry created at t=1000 and rendered at t=1005.
struct FixedClock {
    // Declare this before the registry. Uptime is the time at rendering less the time at
    // construction, so a registry built at 1000 and rendered at 1005 reports the 5 seconds in
    // kPopulated.
    FixedClock() { clock::set_now_for_tests(1000); }
    // The destructor also runs when a fatal assertion or a skip returns early, so the pinned time
    // does not carry over into later tests of the same process.
    ~FixedClock() { clock::reset_now(); }
};

// The values are chosen to hit bucket edges, and every one of them can be traced to a number in
// kPopulated. Changing a call here means changing the counters, the cumulative buckets, the sum
// and the sample counts there, and possibly the counts in ParsedByPrometheusClient as well.
void populate(MetricsRegistry& r) {
    // Upper bounds are inclusive: 0.1 is absent from le="0.05" and present from le="0.1" onwards.
    r.record_request("mcp-stdio", "search_memory", "ok", 0.1);  // exactly on a bound
    r.record_request("mcp-http", "search_memory", "ok", 0.02);
    // The status label separates request counters but not durations. This call and the one above
    // it give two counters of 1 but share one histogram, with sum 0.02 + 2.0 = 2.020000 and count
    // 2.
    r.record_request("mcp-http", "search_memory", "error", 2.0);
    r.record_request("mcp-http", "trace_cause", "ok", 7.0);  // past the last bound
    r.add_recall_seeds("semantic", 2);
    // The second argument is an amount to add, not a new value, so the two bm25 calls give 3 + 1 =
    // 4.
    r.add_recall_seeds("bm25", 3);
    r.add_recall_seeds("bm25", 1);
    r.observe_activated_nodes(10);
    // 5000 sits on the last finite bound and is counted there, while 5001 shows up in +Inf alone.
    // That makes the buckets 1, then 2 at le="5000", then 3, with the sum 10 + 5000 + 5001 =
    // 10011.
    r.observe_activated_nodes(5000);
    r.observe_activated_nodes(5001);
    r.count_recall_result("facts", "seed");
    r.count_recall_result("causal", "spread");
    r.count_recall_result("causal", "seed");
    r.count_recall_result("causal", "seed");
    r.count_audit_error();
}

// Compared as one string, so order and number format matter too. Series are sorted by label value,
// not by time of recording: mcp-http precedes mcp-stdio although the stdio request came first, and
// error precedes ok. Buckets are cumulative, so each includes the ones before it and +Inf equals
// the count. Duration sums carry six decimals, the activated-node sum one. The edges, facts and
// chunks values are those passed to render_prometheus, not something populate records.
const char* kPopulated =
    "# TYPE quorvel_requests_total counter\n"
    "quorvel_requests_total{server=\"mcp-http\",tool=\"search_memory\",status=\"error\"} 1\n"
    "quorvel_requests_total{server=\"mcp-http\",tool=\"search_memory\",status=\"ok\"} 1\n"
    "quorvel_requests_total{server=\"mcp-http\",tool=\"trace_cause\",status=\"ok\"} 1\n"
    "quorvel_requests_total{server=\"mcp-stdio\",tool=\"search_memory\",status=\"ok\"} 1\n"
    "# TYPE quorvel_request_duration_seconds histogram\n"
    "quorvel_request_duration_seconds_bucket{server=\"mcp-http\",tool=\"search_memory\",le=\"0.005\"} 0\n"
    "quorvel_request_duration_seconds_bucket{server=\"mcp-http\",tool=\"search_memory\",le=\"0.01\"} 0\n"
    "quorvel_request_duration_seconds_bucket{server=\"mcp-http\",tool=\"search_memory\",le=\"0.05\"} 1\n"
    "quorvel_request_duration_seconds_bucket{server=\"mcp-http\",tool=\"search_memory\",le=\"0.1\"} 1\n"
    "quorvel_request_duration_seconds_bucket{server=\"mcp-http\",tool=\"search_memory\",le=\"0.5\"} 1\n"
    "quorvel_request_duration_seconds_bucket{server=\"mcp-http\",tool=\"search_memory\",le=\"1\"} 1\n"
    "quorvel_request_duration_seconds_bucket{server=\"mcp-http\",tool=\"search_memory\",le=\"5\"} 2\n"
    "quorvel_request_duration_seconds_bucket{server=\"mcp-http\",tool=\"search_memory\",le=\"+Inf\"} 2\n"
    "quorvel_request_duration_seconds_sum{server=\"mcp-http\",tool=\"search_memory\"} 2.020000\n"
    "quorvel_request_duration_seconds_count{server=\"mcp-http\",tool=\"search_memory\"} 2\n"
    "quorvel_request_duration_seconds_bucket{server=\"mcp-http\",tool=\"trace_cause\",le=\"0.005\"} 0\n"
    "quorvel_request_duration_seconds_bucket{server=\"mcp-http\",tool=\"trace_cause\",le=\"0.01\"} 0\n"
    "quorvel_request_duration_seconds_bucket{server=\"mcp-http\",tool=\"trace_cause\",le=\"0.05\"} 0\n"
    "quorvel_request_duration_seconds_bucket{server=\"mcp-http\",tool=\"trace_cause\",le=\"0.1\"} 0\n"
    "quorvel_request_duration_seconds_bucket{server=\"mcp-http\",tool=\"trace_cause\",le=\"0.5\"} 0\n"
    "quorvel_request_duration_seconds_bucket{server=\"mcp-http\",tool=\"trace_cause\",le=\"1\"} 0\n"
    "quorvel_request_duration_seconds_bucket{server=\"mcp-http\",tool=\"trace_cause\",le=\"5\"} 0\n"
    "quorvel_request_duration_seconds_bucket{server=\"mcp-http\",tool=\"trace_cause\",le=\"+Inf\"} 1\n"
    "quorvel_request_duration_seconds_sum{server=\"mcp-http\",tool=\"trace_cause\"} 7.000000\n"
    "quorvel_request_duration_seconds_count{server=\"mcp-http\",tool=\"trace_cause\"} 1\n"
    "quorvel_request_duration_seconds_bucket{server=\"mcp-stdio\",tool=\"search_memory\",le=\"0.005\"} 0\n"
    "quorvel_request_duration_seconds_bucket{server=\"mcp-stdio\",tool=\"search_memory\",le=\"0.01\"} 0\n"
    "quorvel_request_duration_seconds_bucket{server=\"mcp-stdio\",tool=\"search_memory\",le=\"0.05\"} 0\n"
    "quorvel_request_duration_seconds_bucket{server=\"mcp-stdio\",tool=\"search_memory\",le=\"0.1\"} 1\n"
    "quorvel_request_duration_seconds_bucket{server=\"mcp-stdio\",tool=\"search_memory\",le=\"0.5\"} 1\n"
    "quorvel_request_duration_seconds_bucket{server=\"mcp-stdio\",tool=\"search_memory\",le=\"1\"} 1\n"
    "quorvel_request_duration_seconds_bucket{server=\"mcp-stdio\",tool=\"search_memory\",le=\"5\"} 1\n"
    "quorvel_request_duration_seconds_bucket{server=\"mcp-stdio\",tool=\"search_memory\",le=\"+Inf\"} 1\n"
    "quorvel_request_duration_seconds_sum{server=\"mcp-stdio\",tool=\"search_memory\"} 0.100000\n"
    "quorvel_request_duration_seconds_count{server=\"mcp-stdio\",tool=\"search_memory\"} 1\n"
    "# TYPE quorvel_recall_seeds_total counter\n"
    "quorvel_recall_seeds_total{source=\"bm25\"} 4\n"
    "quorvel_recall_seeds_total{source=\"semantic\"} 2\n"
    "# TYPE quorvel_recall_activated_nodes histogram\n"
    "quorvel_recall_activated_nodes_bucket{le=\"10\"} 1\n"
    "quorvel_recall_activated_nodes_bucket{le=\"50\"} 1\n"
    "quorvel_recall_activated_nodes_bucket{le=\"100\"} 1\n"
    "quorvel_recall_activated_nodes_bucket{le=\"500\"} 1\n"
    "quorvel_recall_activated_nodes_bucket{le=\"1000\"} 1\n"
    "quorvel_recall_activated_nodes_bucket{le=\"5000\"} 2\n"
    "quorvel_recall_activated_nodes_bucket{le=\"+Inf\"} 3\n"
    "quorvel_recall_activated_nodes_sum 10011.0\n"
    "quorvel_recall_activated_nodes_count 3\n"
    "# TYPE quorvel_recall_results_total counter\n"
    "quorvel_recall_results_total{layer=\"causal\",source=\"seed\"} 2\n"
    "quorvel_recall_results_total{layer=\"causal\",source=\"spread\"} 1\n"
    "quorvel_recall_results_total{layer=\"facts\",source=\"seed\"} 1\n"
    "# TYPE quorvel_recall_audit_errors_total counter\n"
    "quorvel_recall_audit_errors_total 1\n"
    "# TYPE quorvel_store_edges gauge\n"
    "quorvel_store_edges 7\n"
    "# TYPE quorvel_store_facts gauge\n"
    "quorvel_store_facts 3\n"
    "# TYPE quorvel_store_chunks gauge\n"
    "quorvel_store_chunks 14\n"
    "# TYPE quorvel_uptime_seconds gauge\n"
    "quorvel_uptime_seconds 5\n";

// Before anything is recorded, families with labels print just their TYPE line, because no label
// set exists yet. The activated-node histogram, the audit error counter and the gauges have no
// varying labels, so they print explicit zeros.
const char* kFresh =
    "# TYPE quorvel_requests_total counter\n"
    "# TYPE quorvel_request_duration_seconds histogram\n"
    "# TYPE quorvel_recall_seeds_total counter\n"
    "# TYPE quorvel_recall_activated_nodes histogram\n"
    "quorvel_recall_activated_nodes_bucket{le=\"10\"} 0\n"
    "quorvel_recall_activated_nodes_bucket{le=\"50\"} 0\n"
    "quorvel_recall_activated_nodes_bucket{le=\"100\"} 0\n"
    "quorvel_recall_activated_nodes_bucket{le=\"500\"} 0\n"
    "quorvel_recall_activated_nodes_bucket{le=\"1000\"} 0\n"
    "quorvel_recall_activated_nodes_bucket{le=\"5000\"} 0\n"
    "quorvel_recall_activated_nodes_bucket{le=\"+Inf\"} 0\n"
    "quorvel_recall_activated_nodes_sum 0.0\n"
    "quorvel_recall_activated_nodes_count 0\n"
    "# TYPE quorvel_recall_results_total counter\n"
    "# TYPE quorvel_recall_audit_errors_total counter\n"
    "quorvel_recall_audit_errors_total 0\n"
    "# TYPE quorvel_store_edges gauge\n"
    "quorvel_store_edges 0\n"
    "# TYPE quorvel_store_facts gauge\n"
    "quorvel_store_facts 0\n"
    "# TYPE quorvel_store_chunks gauge\n"
    "quorvel_store_chunks 0\n"
    "# TYPE quorvel_uptime_seconds gauge\n"
    "quorvel_uptime_seconds 0\n";

TEST(ObservabilityMetrics, ExpositionText) {
    {
        // The inner block ends this guard before the next one starts. If the two overlapped, the
        // first destructor would reset the time that the second had pinned.
        FixedClock fixed;
        MetricsRegistry fresh;
        // Empty braces leave all three gauges at 0, and the clock has not moved since
        // construction, so uptime is 0 as well.
        EXPECT_EQ(observability::render_prometheus(fresh, {}), kFresh);
    }
    FixedClock fixed;
    MetricsRegistry r;
    populate(r);
    // Moved after construction and before rendering, which is what makes the uptime 1005 - 1000 =
    // 5.
    clock::set_now_for_tests(1005);
    // The gauge values are given in the order edges, facts, chunks. They differ from one another,
    // so a swapped pair would show up in the text.
    EXPECT_EQ(observability::render_prometheus(r, {7, 3, 14}), kPopulated);
    clock::set_now_for_tests(900);  // clock set back: uptime shows 0
    // The plain difference would be 900 - 1000 = -100. The newline in the searched text makes the
    // value exactly 0 rather than a number that merely starts with 0.
    EXPECT_NE(observability::render_prometheus(r, {}).find("quorvel_uptime_seconds 0\n"), std::string::npos);
}

// Gauges read the database: every edge and chunk, live facts only.
TEST(ObservabilityMetrics, StoreGauges) {
    auto st = store::CausalStore::open_in_memory();
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    auto g0 = observability::read_store_gauges(*st);
    // std::tie binds references to the named result, so g0 has to be a variable. One comparison
    // then covers all three gauges.
    EXPECT_EQ(std::tie(g0.edges, g0.facts, g0.chunks), std::make_tuple(0, 0, 0));

    // One full decision record adds one edge and two chunks, which is where the later expectations
    // of 1 and 2 come from.
    store::DecisionRecord rec;
    rec.decision = "use a cache";
    rec.outcome = "latency dropped";
    rec.relation = "caused";
    auto d = store::record_decision_full(*st, rec);
    ASSERT_TRUE(d.ok()) << d.error().to_string();
    // Invalidating the edge must not lower the edge gauge, which still has to read 1 below. The
    // facts behave differently: two are written, one is invalidated, and the gauge reads 1.
    ASSERT_TRUE(store::invalidate_edge(*st, d->edge_id).ok());
    auto f1 = store::upsert_fact(*st, "lang", "C++", "user", "agent", 0.8);
    auto f2 = store::upsert_fact(*st, "db", "SQLite", "user", "agent", 0.8);
    // Checked before f1 is dereferenced for its id on the next line.
    ASSERT_TRUE(f1.ok() && f2.ok());
    ASSERT_TRUE(store::invalidate_fact(*st, *f1).ok());

    auto g = observability::read_store_gauges(*st);
    EXPECT_EQ(g.edges, 1);
    EXPECT_EQ(g.facts, 1);
    EXPECT_EQ(g.chunks, 2);
    // This overload takes the store and reads the gauges itself. The search covers just the three
    // adjacent gauge families, so whatever else the text holds does not affect the result.
    std::string text = observability::render_prometheus(*st);
    EXPECT_NE(text.find("# TYPE quorvel_store_edges gauge\nquorvel_store_edges 1\n"
                        "# TYPE quorvel_store_facts gauge\nquorvel_store_facts 1\n"
                        "# TYPE quorvel_store_chunks gauge\nquorvel_store_chunks 2\n"),
              std::string::npos);

    // A count that cannot run reads 0; the others are unaffected.
    {
        // The block ends the life of the connection handle before the gauges are read again.
        auto conn = st->conn();
        ASSERT_TRUE(conn.ok());
        // Renaming the table makes the query behind the fact count fail, while the tables behind
        // the edge and chunk counts stay as they were. The expected result goes from (1, 1, 2) to
        // (1, 0, 2).
        ASSERT_TRUE((*conn)->exec("ALTER TABLE agent_facts RENAME TO agent_facts_gone").ok());
    }
    auto broken = observability::read_store_gauges(*st);
    EXPECT_EQ(std::tie(broken.edges, broken.facts, broken.chunks), std::make_tuple(1, 0, 2));
}

// Four threads write to each tool's series at the same moment, so an unsynchronised increment
// would tend to show up as a total below 4000.
TEST(ObservabilityMetrics, ConcurrentRecordsAllCount) {
    MetricsRegistry r;
    std::vector<std::thread> threads;
    // Odd thread numbers record tool "a" and even ones tool "b": 4 threads with 1000 records each
    // give 4000 per tool. The thread number is captured by value because the loop variable changes
    // while the threads run.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&r, t] {
            for (int i = 0; i < 1000; ++i) r.record_request("s", (t % 2) ? "a" : "b", "ok", 0.001 * (i % 10));
        });
    // All threads must finish before rendering, both for complete totals and because they hold a
    // reference to the local registry.
    for (auto& th : threads) th.join();
    std::string text = r.render_metrics();
    EXPECT_NE(text.find("quorvel_requests_total{server=\"s\",tool=\"a\",status=\"ok\"} 4000\n"), std::string::npos);
    // The +Inf bucket and the count must both equal the number of records, whatever the durations
    // were.
    EXPECT_NE(text.find("quorvel_request_duration_seconds_bucket{server=\"s\",tool=\"b\",le=\"+Inf\"} 4000\n"),
              std::string::npos);
    EXPECT_NE(text.find("quorvel_request_duration_seconds_count{server=\"s\",tool=\"b\"} 4000\n"), std::string::npos);
}

// The text is read back by the reference Prometheus parser (Python
// prometheus_client) when the project's virtual environment has it.
TEST(ObservabilityMetrics, ParsedByPrometheusClient) {
    // Three steps up from this source file, through tests/cpp and tests, lead to the project root.
    auto root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    auto python = root / ".venv" / "bin" / "python";
    if (!std::filesystem::exists(python)) GTEST_SKIP() << "no .venv python";
    // A non-zero status from the trial import skips the test instead of failing it, since the
    // parser is an optional tool.
    if (std::system((python.string() + " -c 'import prometheus_client' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "prometheus_client not installed";

    FixedClock fixed;
    MetricsRegistry r;
    populate(r);
    const qv::testing::TempDir dir("qv-metrics-");
    auto in = dir / "metrics.txt";
    auto out = dir / "metrics.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the Python process opens it.
    std::ofstream(in) << observability::render_prometheus(r, {7, 3, 14});
    // The script uses single quotes throughout because the command line wraps it in double quotes
    // for the shell. With -c, argv[1] is the metrics text and argv[2] the JSON file to write.
    const char* script =
        "import json,sys\n"
        "from prometheus_client.parser import text_string_to_metric_families as p\n"
        "fams=[{'name':f.name,'type':f.type,'samples':[[s.name,s.labels,s.value] for s in f.samples]}"
        " for f in p(open(sys.argv[1]).read())]\n"
        "json.dump(fams,open(sys.argv[2],'w'))\n";
    std::string cmd = python.string() + " -c \"" + script + "\" " + in.string() + " " + out.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(out);
    auto fams = json::Json::parse(f);

    std::map<std::string, json::Json> by_name;
    for (auto& fam : fams) by_name[fam["name"].get<std::string>()] = fam;
    // One entry for each of the ten TYPE lines in the text. This runs before the lookups below,
    // because operator[] on the map inserts an entry for a missing name.
    ASSERT_EQ(by_name.size(), 10u);
    // The parser drops the _total suffix from a counter's family name, so quorvel_requests_total
    // is found under this shorter key.
    EXPECT_EQ(by_name["quorvel_requests"]["type"], "counter");
    EXPECT_EQ(by_name["quorvel_request_duration_seconds"]["type"], "histogram");
    EXPECT_EQ(by_name["quorvel_recall_activated_nodes"]["type"], "histogram");
    EXPECT_EQ(by_name["quorvel_uptime_seconds"]["type"], "gauge");
    bool saw_inf = false;
    // Each sample is an array of name, labels and value, in the order the script wrote them.
    for (auto& s : by_name["quorvel_request_duration_seconds"]["samples"]) {
        if (s[0] == "quorvel_request_duration_seconds_bucket" && s[1]["le"] == "+Inf" && s[1]["server"] == "mcp-http" &&
            s[1]["tool"] == "search_memory") {
            EXPECT_EQ(s[2], 2.0);
            // Without this flag the test would pass even if no sample matched the condition.
            saw_inf = true;
        }
    }
    EXPECT_TRUE(saw_inf);
    EXPECT_EQ(by_name["quorvel_requests"]["samples"].size(), 4u);
    // Three server and tool pairs, each with 8 buckets, a sum and a count: 3 × 10 = 30.
    EXPECT_EQ(by_name["quorvel_request_duration_seconds"]["samples"].size(), 30u);
}

}  // namespace
