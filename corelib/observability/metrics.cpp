/*
 * Keeps the process's request and recall counters and renders them, with gauges read from the
 * store, in the Prometheus text format. The free recording functions go through registry() to one
 * MetricsRegistry, whose mutex guards the counters and histograms both while recording and while
 * rendering. Histogram slots hold separate counts and are summed into cumulative buckets only when
 * rendered. render_prometheus adds the store counts and the uptime after the registry's own text,
 * outside that lock.
 */
#include "corelib/observability/metrics.h"

#include <cstdint>

#include "corelib/store/edges.h"
#include "corelib/store/facts.h"
#include "corelib/store/store.h"
#include "corelib/util/clock.h"
#include "corelib/util/numbers.h"

namespace qv::observability {

namespace {

// Writes one sample line, such as name{k="v"} 3, or name 3 when there are no labels. The views are
// read only during the call, so temporaries built in the argument list live long enough.
void append_series(std::string& out, std::string_view name,
                   std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
                   std::string_view value) {
    out += name;
    if (labels.size() > 0) {
        out += '{';
        bool first = true;
        for (const auto& [k, v] : labels) {
            if (!first) out += ',';
            first = false;
            out += k;
            out += "=\"";
            out += v;
            out += '"';
        }
        out += '}';
    }
    out += ' ';
    out += value;
    out += '\n';
}

std::string u64(uint64_t v) { return std::to_string(v); }

int64_t live_facts_or_zero(const store::CausalStore& store) {
    auto n = store::count_live_facts(store);
    return n.ok() ? *n : 0;
}

int64_t or_zero(const Result<int64_t>& r) { return r.ok() ? *r : 0; }

void append_gauges(std::string& out, int64_t started_at, const StoreGauges& gauges) {
    out += "# TYPE quorvel_store_edges gauge\n";
    append_series(out, "quorvel_store_edges", {}, std::to_string(gauges.edges));
    out += "# TYPE quorvel_store_facts gauge\n";
    append_series(out, "quorvel_store_facts", {}, std::to_string(gauges.facts));
    out += "# TYPE quorvel_store_chunks gauge\n";
    append_series(out, "quorvel_store_chunks", {}, std::to_string(gauges.chunks));
    // Saturating difference; a clock set back before started_at shows 0.
    int64_t up = 0;
    // On overflow up holds a wrapped value and is replaced: with a negative started_at the true
    // difference is too large, giving INT64_MAX, otherwise it is too small, giving 0.
    if (__builtin_sub_overflow(clock::now_secs(), started_at, &up)) up = started_at < 0 ? INT64_MAX : 0;
    if (up < 0) up = 0;
    out += "# TYPE quorvel_uptime_seconds gauge\n";
    append_series(out, "quorvel_uptime_seconds", {}, std::to_string(static_cast<uint64_t>(up)));
}

}  // namespace

// bounds must be ascending, and buckets needs one slot more than bounds, the last for values above
// them all. With bounds 1, 5, 10 a value of 5 has one bound below it and goes to slot 1, the one
// for 5, since le includes its bound; 20 goes to slot 3.
void Histogram::observe(double v, std::span<const double> bounds) {
    size_t idx = 0;
    for (double b : bounds) idx += (b < v) ? 1 : 0;  // bounds strictly below v
    buckets[idx] += 1;
    sum += v;
    count += 1;
}

// registry() builds its instance on first use, so for that one the uptime runs from the first
// call, not from process start.
MetricsRegistry::MetricsRegistry() : started_at_(clock::now_secs()) {}

void MetricsRegistry::record_request(std::string_view server, std::string_view tool, std::string_view status,
                                     double seconds) {
    std::lock_guard lock(mu_);
    // A tuple of views is enough for the search; strings are built only when a combination is seen
    // for the first time.
    auto k3 = std::make_tuple(server, tool, status);
    auto it = requests_.find(k3);
    if (it == requests_.end())
        it = requests_.emplace(Key3{std::string(server), std::string(tool), std::string(status)}, 0).first;
    it->second += 1;
    auto k2 = std::make_tuple(server, tool);
    // The status is left out of this key, so requests of one tool share a histogram whatever their
    // outcome.
    auto hit = request_durations_.find(k2);
    if (hit == request_durations_.end())
        hit = request_durations_
                  .emplace(Key2{std::string(server), std::string(tool)}, Histogram(kRequestDurationBounds.size()))
                  .first;
    hit->second.observe(seconds, kRequestDurationBounds);
}

void MetricsRegistry::add_recall_seeds(std::string_view source, uint64_t n) {
    std::lock_guard lock(mu_);
    auto it = recall_seeds_.find(source);
    // With n = 0 a new source still gets its entry, and so a line reading 0.
    if (it == recall_seeds_.end()) it = recall_seeds_.emplace(std::string(source), 0).first;
    it->second += n;
}

void MetricsRegistry::count_recall_result(std::string_view layer, std::string_view source) {
    std::lock_guard lock(mu_);
    auto k2 = std::make_tuple(layer, source);
    auto it = recall_results_.find(k2);
    if (it == recall_results_.end())
        it = recall_results_.emplace(Key2{std::string(layer), std::string(source)}, 0).first;
    it->second += 1;
}

void MetricsRegistry::observe_activated_nodes(uint64_t n) {
    std::lock_guard lock(mu_);
    recall_activated_.observe(static_cast<double>(n), kActivatedNodeBounds);
}

void MetricsRegistry::count_audit_error() {
    std::lock_guard lock(mu_);
    audit_errors_ += 1;
}

std::string MetricsRegistry::render_metrics() const {
    std::string out;
    // Allocated before the lock is taken, so recording threads do not wait for it.
    out.reserve(4096);
    std::lock_guard lock(mu_);

    out += "# TYPE quorvel_requests_total counter\n";
    for (const auto& [k, n] : requests_)
        append_series(out, "quorvel_requests_total",
                      {{"server", std::get<0>(k)}, {"tool", std::get<1>(k)}, {"status", std::get<2>(k)}}, u64(n));

    out += "# TYPE quorvel_request_duration_seconds histogram\n";
    for (const auto& [k, h] : request_durations_) {
        const std::string& server = std::get<0>(k);
        const std::string& tool = std::get<1>(k);
        uint64_t cumulative = 0;
        for (size_t i = 0; i < kRequestDurationBounds.size(); ++i) {
            // Prometheus buckets count everything up to their bound: slots 2, 3 and a last 1
            // render as 2, 5 and, for +Inf, 6.
            cumulative += h.buckets[i];
            append_series(out, "quorvel_request_duration_seconds_bucket",
                          {{"server", server}, {"tool", tool}, {"le", num::shortest(kRequestDurationBounds[i])}},
                          u64(cumulative));
        }
        // The last slot holds the values above the highest bound; adding it makes +Inf equal to
        // the count line.
        cumulative += h.buckets.back();
        append_series(out, "quorvel_request_duration_seconds_bucket",
                      {{"server", server}, {"tool", tool}, {"le", "+Inf"}}, u64(cumulative));
        append_series(out, "quorvel_request_duration_seconds_sum", {{"server", server}, {"tool", tool}},
                      num::fixed(h.sum, 6));
        append_series(out, "quorvel_request_duration_seconds_count", {{"server", server}, {"tool", tool}},
                      u64(h.count));
    }

    out += "# TYPE quorvel_recall_seeds_total counter\n";
    for (const auto& [source, n] : recall_seeds_)
        append_series(out, "quorvel_recall_seeds_total", {{"source", source}}, u64(n));

    out += "# TYPE quorvel_recall_activated_nodes histogram\n";
    {
        // This histogram has no labels, so its lines are written even before the first
        // observation, whereas a labelled series appears with its first record.
        uint64_t cumulative = 0;
        for (size_t i = 0; i < kActivatedNodeBounds.size(); ++i) {
            cumulative += recall_activated_.buckets[i];
            append_series(out, "quorvel_recall_activated_nodes_bucket",
                          {{"le", num::shortest(kActivatedNodeBounds[i])}}, u64(cumulative));
        }
        cumulative += recall_activated_.buckets.back();
        append_series(out, "quorvel_recall_activated_nodes_bucket", {{"le", "+Inf"}}, u64(cumulative));
        append_series(out, "quorvel_recall_activated_nodes_sum", {}, num::fixed(recall_activated_.sum, 1));
        append_series(out, "quorvel_recall_activated_nodes_count", {}, u64(recall_activated_.count));
    }

    out += "# TYPE quorvel_recall_results_total counter\n";
    for (const auto& [k, n] : recall_results_)
        append_series(out, "quorvel_recall_results_total", {{"layer", std::get<0>(k)}, {"source", std::get<1>(k)}},
                      u64(n));

    out += "# TYPE quorvel_recall_audit_errors_total counter\n";
    append_series(out, "quorvel_recall_audit_errors_total", {}, u64(audit_errors_));
    return out;
}

MetricsRegistry& registry() {
    // Leaked on purpose: threads that outlive static destruction still record.
    static MetricsRegistry* const reg = new MetricsRegistry();
    return *reg;
}

// These free functions record in the shared registry; a separate MetricsRegistry sees only calls
// made on it directly.
void record_request(std::string_view server, std::string_view tool, std::string_view status, double seconds) {
    registry().record_request(server, tool, status, seconds);
}
void count_recall_result(std::string_view layer, std::string_view source) {
    registry().count_recall_result(layer, source);
}
void observe_activated_nodes(uint64_t n) { registry().observe_activated_nodes(n); }
void count_audit_error() { registry().count_audit_error(); }

// Each count falls back to 0 on its own, so one failing count leaves the other two intact and the
// text is still rendered.
StoreGauges read_store_gauges(const store::CausalStore& store) {
    return StoreGauges{or_zero(store::count_edges(store)), live_facts_or_zero(store),
                       or_zero(store::count_chunks(store))};
}

std::string render_prometheus(const MetricsRegistry& reg, const StoreGauges& gauges) {
    std::string out = reg.render_metrics();
    append_gauges(out, reg.started_at(), gauges);
    return out;
}

std::string render_prometheus(const store::CausalStore& store) {
    MetricsRegistry& reg = registry();
    // Events recorded while the store is being counted miss this text, so the counters can be
    // slightly older than the gauges.
    std::string out = reg.render_metrics();
    // The database counts run after the registry lock was released.
    append_gauges(out, reg.started_at(), read_store_gauges(store));
    return out;
}

}  // namespace qv::observability
