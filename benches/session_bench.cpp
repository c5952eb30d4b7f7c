// Session logs end to end: reading a generated 200 MB Claude Code log (time
// and peak resident memory, beside a bare read and a plain per-line JSON
// parse of the same file), 5k tool calls through the rule-based extractor on
// a file store beside writing the same edges alone, and the recurrence check
// of distillation over 10k distilled sessions of 384-d embeddings beside the
// bare scan of their blobs.
//
// Usage: session_bench [work-dir] (default: a fresh directory under /tmp).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "benches/bench_words.h"
#include "corelib/distill/distill.h"
#include "corelib/extractors/rules.h"
#include "corelib/session/claude.h"
#include "corelib/session/log_lines.h"
#include "corelib/store/decisions.h"
#include "corelib/store/store.h"
#include "corelib/store/vectors.h"
#include "corelib/util/file.h"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

double mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
}

// Resets the peak resident size, so VmHWM afterwards is the peak of what follows.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Finds the line that starts with `field` and returns its number in KiB. The field is passed with
// its colon, as in "VmRSS:"; std::stol then skips the padding before the digits and stops at the
// unit after them.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field) + 1));
    // No line carried the field, or the status file could not be opened.
    return -1;
}

// Keeps the first three fields of the file, the averages over 1, 5 and 15 minutes, and ignores the
// rest.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return fmt::format("{} {} {}", a, b, c);
}

// Claude Code log lines: an assistant entry with a text block and a tool call,
// then a user entry with the call's result, until `bytes` are written.
size_t write_claude_log(const std::filesystem::path& path, size_t bytes) {
    bench::Words words(11);
    std::ofstream out(path, std::ios::binary);
    const char* tools[] = {"Bash", "Read", "Edit", "Write", "Grep"};
    size_t written = 0;
    // The size is tested before each pair, so the last assistant and user entries are written
    // whole and the file may end up to one pair past `bytes`.
    for (size_t n = 0; written < bytes; ++n) {
        // The same id goes into the tool_use block and into the tool_result that answers it, which
        // is what links the two entries.
        const std::string id = fmt::format("toolu_{:08}", n);
        json assistant = {
            {"type", "assistant"},
            {"uuid", fmt::format("u-{}", n)},
            {"timestamp", "2025-03-01T10:00:00.000Z"},
            {"message",
             {{"role", "assistant"},
              {"content",
               json::array({{{"type", "text"}, {"text", words.text(20 + static_cast<int>(words.rng()() % 200))}},
                            {{"type", "tool_use"},
                             {"id", id},
                             {"name", tools[n % 5]},
                             {"input", {{"command", words.text(6)}, {"description", words.text(8)}}}}})}}}};
        json user = {
            {"type", "user"},
            {"uuid", fmt::format("r-{}", n)},
            {"message",
             {{"role", "user"},
              {"content", json::array({{{"type", "tool_result"},
                                        {"tool_use_id", id},
                                        {"content", words.text(10 + static_cast<int>(words.rng()() % 400))}}})}}}};
        const std::string a = assistant.dump() + "\n", u = user.dump() + "\n";
        out << a << u;
        // The newlines are part of both strings, so the count is what the file holds.
        written += a.size() + u.size();
    }
    // The stream is flushed and closed when it goes out of scope here, so the caller can read the
    // complete file at once.
    return written;
}

void bench_parse(const std::filesystem::path& dir) {
    const auto path = dir / "claude.jsonl";
    // 200u << 20 is 209,715,200 bytes. The size that comes back is the one really written, and the
    // throughput and memory ratios are computed from it.
    const size_t size = write_claude_log(path, 200u << 20);
    fmt::print("## Claude log parse ({:.1f} MB)\n", static_cast<double>(size) / (1 << 20));

    std::vector<double> read_ms, plain_ms, parse_ms;
    long peak_kib = 0;
    size_t texts = 0, calls = 0;
    for (int round = 0; round < 5; ++round) {
        auto t0 = Clock::now();
        { auto bytes = file::read_bytes(path); }
        read_ms.push_back(ms_since(t0));

        t0 = Clock::now();
        {
            // The file is read again inside the timed span, so this case and the parser both pay
            // for the read and can be set against the bare one.
            auto bytes = file::read_bytes(path);
            size_t ok = 0;
            // With exceptions turned off, a line that is not valid JSON yields a discarded value
            // and is just not counted, so one bad line cannot end the run.
            session::lines::for_each_line(
                *bytes, [&](std::string_view line) { ok += json::parse(line, nullptr, false).is_discarded() ? 0 : 1; });
        }
        plain_ms.push_back(ms_since(t0));

        // The order matters: the current resident size is noted first, then the peak is reset,
        // then the parse runs. VmHWM minus `before` is then the growth of this parse alone,
        // without the peaks of the two cases above.
        const long before = status_kib("VmRSS:");
        reset_peak_rss();
        t0 = Clock::now();
        auto parsed = session::parser_for(session::AgentKind::ClaudeCode).parse(session::SessionInput::file(path));
        parse_ms.push_back(ms_since(t0));
        // The largest growth of the five rounds is kept, as memory the allocator already holds can
        // make later rounds look smaller.
        peak_kib = std::max(peak_kib, status_kib("VmHWM:") - before);
        texts = parsed->assistant_texts.size();
        calls = parsed->tool_calls.size();
    }
    const double mb = static_cast<double>(size) / (1 << 20);
    fmt::print("| case | p50 | max | throughput (mean) |\n|---|---|---|---|\n");
    // The pairs hold pointers, so the sample vectors are not copied into the list.
    for (auto [name, v] :
         {std::pair{"bare read of the file", &read_ms}, std::pair{"read + plain per-line JSON parse", &plain_ms},
          std::pair{"ClaudeParser::parse", &parse_ms}}) {
        // The mean is in milliseconds, hence the division by 1000: 200 MB at a mean of 400 ms is
        // 500 MB/s.
        fmt::print("| {} | {:.0f} ms | {:.0f} ms | {:.0f} MB/s |\n", name, pct(*v, 0.5), pct(*v, 1.0),
                   mb / (mean(*v) / 1000));
    }
    fmt::print("peak resident growth during parse: {:.0f} MB = {:.2f}x the file; {} texts, {} calls\n\n",
               static_cast<double>(peak_kib) / 1024, static_cast<double>(peak_kib) * 1024 / static_cast<double>(size),
               texts, calls);
    // The big log is dropped before the store benchmarks use the same directory.
    std::filesystem::remove(path);
}

// Builds the parsed form of a session directly in memory, with no log text behind it. Call i has
// its arguments in tool_calls, its output in tool_results under the same id, and its status and
// time at position i of tool_steps.
session::ParsedSession tool_session(size_t n) {
    bench::Words words(5);
    session::ParsedSession s;
    const char* tools[] = {"Write", "Edit", "Bash", "MultiEdit"};
    for (size_t i = 0; i < n; ++i) {
        const std::string id = fmt::format("c{}", i);
        const std::string tool = tools[i % 4];
        // Bash calls carry a command, the file tools a path and content. The arguments are stored
        // as dumped JSON text, not as an object.
        json args = tool == "Bash"
                        ? json{{"command", words.text(4)}}
                        : json{{"file_path", fmt::format("src/{}.rs", words.text(1))}, {"content", words.text(30)}};
        s.tool_calls.push_back({id, tool, args.dump()});
        s.tool_results[id] = tool == "Bash" ? fmt::format("error: {} failed\n{}", words.text(3), words.text(30))
                                            : fmt::format("File created successfully at: {}", words.text(20));
        // Every third step, starting with the first, is an error, whatever its result text says.
        // The time is built from i: call 3661 gets minute 61 % 60 = 1 and second 1. The hour is
        // fixed, so stamps repeat after 3600 calls.
        s.tool_steps.push_back(
            {tool, i % 3 ? "success" : "error", fmt::format("2025-03-01T10:{:02}:{:02}Z", i / 60 % 60, i % 60)});
    }
    return s;
}

// The -wal and -shm files go together with the database, since SQLite would otherwise find a log
// left by an earlier store beside the new file. Removing a path that does not exist is not an
// error.
store::CausalStore fresh_store(const std::filesystem::path& p) {
    std::filesystem::remove(p);
    std::filesystem::remove(p.string() + "-wal");
    std::filesystem::remove(p.string() + "-shm");
    return std::move(store::CausalStore::open(p)).value();
}

// Each round times the extractor on a new store, reads the resulting edges back, and times the
// bare writes of those edges on a second new store. The difference between the two is the cost of
// the rules.
void bench_rules(const std::filesystem::path& dir) {
    const auto session = tool_session(5000);
    std::vector<double> extract_ms, writes_ms;
    for (int round = 0; round < 5; ++round) {
        auto s = fresh_store(dir / "rules.db");
        auto t0 = Clock::now();
        auto stats = extractors::extract_from_session_rules(s, session);
        extract_ms.push_back(ms_since(t0));
        // Each call is expected to give exactly one edge. Any other count is printed, as the
        // calls/s figures below assume 5000.
        if (stats.edges_inserted != 5000) fmt::print("unexpected: {} edges\n", stats.edges_inserted);

        // The same edges, read back, written alone to a fresh store.
        std::vector<store::DecisionRecord> recs;
        {
            auto pc = s.conn();
            // Ordering by edge id replays the edges in the sequence of their ids.
            auto st = (*pc)->prepare(
                "SELECT cf.text, ct.text, ce.task_tag, ce.confidence, ce.discovered_by, ce.event_time FROM causal_edges ce "
                "JOIN chunks cf ON cf.id = ce.from_id JOIN chunks ct ON ct.id = ce.to_id ORDER BY ce.id");
            while (*st->step()) {
                store::DecisionRecord r;
                r.decision = st->column_text(0);
                r.outcome = st->column_text(1);
                // The relation is not among the selected columns; every replayed record gets this
                // one.
                r.relation = "caused";
                r.task_tag = st->column_text(2);
                r.confidence = st->column_double(3);
                r.discovered_by = st->column_text(4);
                r.event_time = st->column_int64(5);
                recs.push_back(std::move(r));
            }
        }
        auto s2 = fresh_store(dir / "writes.db");
        // The clock starts only after the records are in memory and the second store is open, so
        // neither is charged to the writes.
        t0 = Clock::now();
        for (const auto& r : recs) (void)store::record_decision_full(s2, r);
        writes_ms.push_back(ms_since(t0));
    }
    fmt::print("## Rule extractor, 5000 tool calls (all decisions) on a file store\n");
    fmt::print("| case | p50 total | max total | calls/s (mean) |\n|---|---|---|---|\n");
    for (auto [name, v] : {std::pair{"record_decision_full alone, same 5000 edges", &writes_ms},
                           std::pair{"extract_from_session_rules", &extract_ms}}) {
        fmt::print("| {} | {:.0f} ms | {:.0f} ms | {:.0f} |\n", name, pct(*v, 0.5), pct(*v, 1.0),
                   5000 / (mean(*v) / 1000));
    }
    // A value of 1.25 would mean that the extractor takes a quarter longer than the writes alone.
    fmt::print("ratio (p50): {:.3f}\n\n", pct(extract_ms, 0.5) / pct(writes_ms, 0.5));
}

// Fills a store with sessions already marked as distilled, then alternates the check and the bare
// scan, so that both meet the same state of the machine.
void bench_recurrence(const std::filesystem::path& dir) {
    auto s = fresh_store(dir / "distill.db");
    std::mt19937 rng(3);
    std::normal_distribution<float> nd;
    // Each call advances the shared generator and so returns a new vector; the fixed seed repeats
    // the sequence from run to run.
    auto vec = [&] {
        std::vector<float> v(384);
        for (auto& x : v) x = nd(rng);
        return v;
    };
    {
        auto pc = s.conn();
        (void)(*pc)->exec("BEGIN");
        auto st = (*pc)->prepare(
            "INSERT INTO session_logs (id, session_id, turn_index, speaker, text, event_time, embedding, distilled_at) "
            "VALUES (?1, ?2, ?3, 'user', 'turn text of a session', 1000, ?4, 2000)");
        // Two turns for each of 10,000 sessions, 20,000 rows in all, inserted in a single
        // transaction so that SQLite does not commit per row.
        for (int64_t sid = 1; sid <= 10000; ++sid) {
            for (int turn = 0; turn < 2; ++turn) {
                const auto blob = store::encode_vector(vec());
                (void)st->bind_all(fmt::format("{}-{}", sid, turn), sid, turn);
                (void)st->bind(4, sqlite::Blob(blob));
                (void)st->execute();
            }
        }
        (void)(*pc)->exec("COMMIT");
    }
    // Drawn after all stored vectors from the same generator, so it is not a copy of one of them.
    const auto query = vec();
    const llm::LlmSettings none{"http://127.0.0.1:9", "k", "m"};
    std::vector<double> check_ms, scan_ms;
    double cold = 0;
    for (int i = 0; i < 60; ++i) {
        auto t0 = Clock::now();
        // Session 99999 lies outside the inserted ids 1 to 10,000. The last argument, 2.0, is
        // above 1, the highest value a cosine similarity can reach.
        auto out = distill::distill_session(s, none, "2025-01-01", 99999, std::span<const float>(query), 2.0f);
        const double t = ms_since(t0);
        if (!out.ok() || out->distilled) fmt::print("unexpected outcome\n");
        // The first check is kept apart because caches are still cold, so check_ms ends with 59
        // samples and scan_ms with 60.
        if (i == 0) cold = t;
        else check_ms.push_back(t);

        t0 = Clock::now();
        {
            auto pc = s.conn();
            // Only turn 0 of each session is read, one blob per session.
            auto st = (*pc)->prepare(
                "SELECT session_id, embedding FROM session_logs WHERE embedding IS NOT NULL AND distilled_at IS NOT NULL "
                "AND turn_index = 0 GROUP BY session_id LIMIT 10000");
            size_t bytes = 0;
            while (*st->step()) bytes += st->column_blob(1).size();
            // 10,000 blobs of 384 four-byte floats make 15,360,000 bytes; another sum means the
            // scan did not cover what the check is compared with.
            if (bytes != 10000u * 384 * 4) fmt::print("unexpected scan\n");
        }
        scan_ms.push_back(ms_since(t0));
    }
    fmt::print("## Recurrence check, 10 000 distilled sessions x 384-d (file store)\n");
    fmt::print("| case | p50 | p99 | checks/s (mean) |\n|---|---|---|---|\n");
    for (auto [name, v] : {std::pair{"bare scan of the candidate blobs", &scan_ms},
                           std::pair{"distill_session recurrence check (no match)", &check_ms}}) {
        // With 59 or 60 samples, p99 lands on the second slowest one.
        fmt::print("| {} | {:.1f} ms | {:.1f} ms | {:.0f} |\n", name, pct(*v, 0.5), pct(*v, 0.99), 1000 / mean(*v));
    }
    fmt::print("first check in the process: {:.1f} ms\n\n", cold);
}

}  // namespace

int main(int argc, char** argv) {
    // The process id in the default name keeps simultaneous runs apart.
    std::filesystem::path dir =
        argc > 1 ? std::filesystem::path(argv[1])
                 : std::filesystem::temp_directory_path() / fmt::format("qv-session-bench-{}", getpid());
    std::filesystem::create_directories(dir);
    // Printed at both ends, so a reader can tell whether other work on the machine may have
    // disturbed the figures.
    fmt::print("load average at start: {}\n\n", load_average());
    bench_parse(dir);
    bench_rules(dir);
    bench_recurrence(dir);
    fmt::print("load average at end: {}\n", load_average());
    // The directory goes with all its contents, also when it was named on the command line.
    std::filesystem::remove_all(dir);
}
