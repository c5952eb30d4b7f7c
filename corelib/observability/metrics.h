// Process-wide request and recall metrics, rendered as Prometheus text.
//
// One MetricsRegistry per process, created on first use and never destroyed
// (detached threads may record after static destruction began). Every read
// and write holds its one mutex; no I/O and no other lock happen under it.
// Series are created at zero on first use and only grow; nothing is reset.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace qv::store {
class CausalStore;
}

namespace qv::observability {

// Upper bounds of the finite buckets; one more bucket (+Inf) follows.
inline constexpr std::array<double, 7> kRequestDurationBounds{0.005, 0.01, 0.05, 0.1, 0.5, 1.0, 5.0};
inline constexpr std::array<double, 6> kActivatedNodeBounds{10, 50, 100, 500, 1000, 5000};

// Non-cumulative bucket counts: an observation raises exactly one bucket,
// the first whose bound is >= the value (+Inf past the last bound).
struct Histogram {
    std::vector<uint64_t> buckets;
    double sum = 0.0;
    uint64_t count = 0;

    explicit Histogram(size_t finite_bounds = kRequestDurationBounds.size()) : buckets(finite_bounds + 1, 0) {}
    // `bounds` are the finite bounds this histogram was made for.
    void observe(double v, std::span<const double> bounds);
};

// Database counts shown as gauges after the registry's own metrics.
struct StoreGauges {
    int64_t edges = 0;   // every causal_edges row, invalidated ones included
    int64_t facts = 0;   // live facts only
    int64_t chunks = 0;  // every chunks row
};

class MetricsRegistry {
public:
    // Stamps started_at with the current UTC time (clock::now_secs()).
    MetricsRegistry();

    // One MCP tool call: requests[(server, tool, status)] += 1 and `seconds`
    // observed in request_durations[(server, tool)], both under one lock hold.
    void record_request(std::string_view server, std::string_view tool, std::string_view status, double seconds);
    // recall_seeds[source] += n ("bm25", "semantic").
    void add_recall_seeds(std::string_view source, uint64_t n);
    // recall_results[(layer, source)] += 1 (layer "facts"/"causal", source "seed"/"spread").
    void count_recall_result(std::string_view layer, std::string_view source);
    // Observes the number of graph nodes one unified recall activated.
    void observe_activated_nodes(uint64_t n);
    // audit_errors += 1.
    void count_audit_error();

    // The six registry metrics as exposition text (TYPE lines, series sorted
    // by label values byte-wise, cumulative bucket lines). Holds the lock.
    std::string render_metrics() const;
    // Time of creation, Unix seconds; read without the lock.
    int64_t started_at() const { return started_at_; }

private:
    using Key3 = std::tuple<std::string, std::string, std::string>;
    using Key2 = std::tuple<std::string, std::string>;

    const int64_t started_at_;
    mutable std::mutex mu_;
    std::map<Key3, uint64_t, std::less<>> requests_;
    std::map<Key2, Histogram, std::less<>> request_durations_;
    std::map<std::string, uint64_t, std::less<>> recall_seeds_;
    Histogram recall_activated_{kActivatedNodeBounds.size()};
    std::map<Key2, uint64_t, std::less<>> recall_results_;
    uint64_t audit_errors_ = 0;
};

// The process-wide registry, created on the first call (thread-safe).
MetricsRegistry& registry();

// Shorthands on registry(); none can fail.
void record_request(std::string_view server, std::string_view tool, std::string_view status, double seconds);
void count_recall_result(std::string_view layer, std::string_view source);
void observe_activated_nodes(uint64_t n);
void count_audit_error();

// Reads the three gauges, each on its own; a count that fails reads 0.
StoreGauges read_store_gauges(const store::CausalStore& store);

// The full exposition text: the registry's metrics, then the store gauges
// and the uptime (now minus started_at, 0 if the clock went back).
std::string render_prometheus(const MetricsRegistry& reg, const StoreGauges& gauges);
// The /metrics body: registry() rendered, then the store's gauges read
// after the registry lock was released.
std::string render_prometheus(const store::CausalStore& store);

}  // namespace qv::observability
