// Export, import and aligned re-import of a large causal layer through the
// `export` and `import` command bodies, each phase in a fresh process so its
// peak resident memory is its own, beside two baselines measured in the same
// run: the export's edge query stepped bare (no rendering), and raw inserts of
// the same rows with prepared statements in one transaction.
//
// Usage: share_bench [--edges N] [--metas M] [--runs R] [--dir D]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "benches/bench_process.h"
#include "benches/bench_words.h"
#include "cli/commands/share/commands.h"
#include "corelib/sqlite/sqlite.h"
#include "corelib/store/store.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

// Indexed with i % 4 in insert_rows, so the number of entries and that modulus must change
// together.
constexpr const char* kRelations[] = {"caused", "enabled", "prevented", "no_effect"};
// Indexed with k % 4, under the same condition.
constexpr const char* kMetaRelations[] = {"similar_to", "repeated", "contradicts", "refines"};

// Ends the process with status 2 on a failure. std::exit does not unwind the stack, so a
// transaction open at that point is never committed.
void check(const Status& st, const char* what) {
    if (!st.ok()) {
        std::fprintf(stderr, "%s: %s\n", what, st.error().to_string().c_str());
        std::exit(2);
    }
}

struct Rows {
    std::vector<std::string> texts;  // decision i at 2i, its outcome at 2i + 1
    int64_t edges = 0;
    int64_t metas = 0;
};

// The index inside each text keeps all texts distinct even where the drawn words coincide. Lengths
// vary with i: for i = 10 the decision asks for 8 + 1 = 9 words and the outcome for 6 + 3 = 9.
Rows make_rows(int64_t edges, int64_t metas) {
    bench::Words words(42);
    Rows r;
    r.edges = edges;
    r.metas = metas;
    r.texts.reserve(static_cast<size_t>(2 * edges));
    for (int64_t i = 0; i < edges; ++i) {
        r.texts.push_back(fmt::format("decision {} {}", i, words.text(8 + static_cast<int>(i % 9))));
        r.texts.push_back(fmt::format("outcome {} {}", i, words.text(6 + static_cast<int>(i % 7))));
    }
    return r;
}

// Chunks, edges (every tenth retired) and meta edges between decisions, in
// one transaction with prepared statements: the raw-insert baseline.
void insert_rows(sqlite::Connection& conn, const Rows& r) {
    // An immediate transaction takes the write lock at the start instead of at the first insert.
    auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Immediate);
    check(tx.ok() ? Status::Ok() : Status(tx.error()), "begin");
    auto chunk = conn.prepare("INSERT INTO chunks (id, text, created_at) VALUES (?1, ?2, ?3)");
    // ?5 is used twice, so event time and discovery time are equal.
    auto edge = conn.prepare(
        "INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, discovered_at, valid_to, "
        "task_tag, discovered_by) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6, ?7, 'user')");
    auto meta = conn.prepare(
        "INSERT INTO meta_causal_edges (from_id, to_id, relation, pattern, confidence, discovered_at, valid_from, "
        "strata_count, strata, confounded, simpson) VALUES (?1, ?2, ?3, 'pattern', 0.6, ?4, ?4, 2, '[\"a\",\"b\"]', 0, 0)");
    // The statements are prepared once and reused for every row, which keeps SQL parsing out of
    // the per-row cost.
    if (!chunk.ok() || !edge.ok() || !meta.ok()) std::exit(2);
    for (int64_t i = 0; i < r.edges; ++i) {
        const std::string d = fmt::format("d{}", i), o = fmt::format("o{}", i);
        // Decisions lie one minute apart, and both chunks of a pair share the time.
        const int64_t t = 1'600'000'000 + i * 60;
        // Both chunks are inserted before the edge whose from_id and to_id name them.
        check(chunk->bind_all(d, r.texts[2 * i], t), "bind");
        check(chunk->execute().ok() ? Status::Ok() : Status(Error("chunk")), "chunk");
        check(chunk->bind_all(o, r.texts[2 * i + 1], t), "bind");
        check(chunk->execute().ok() ? Status::Ok() : Status(Error("chunk")), "chunk");
        // Edges 9, 19, 29 and so on are retired 30 seconds after their event; the others get NULL
        // and stay valid.
        const std::optional<int64_t> valid_to = i % 10 == 9 ? std::optional<int64_t>(t + 30) : std::nullopt;
        // Confidence climbs from 0.3 in steps of 0.007 and starts over every 100 edges: i = 50
        // gives 0.3 + 0.7 * 0.5 = 0.65. The tags cycle through 50 tasks.
        check(edge->bind_all(d, o, kRelations[i % 4], 0.3 + 0.7 * static_cast<double>(i % 100) / 100.0, t, valid_to,
                             fmt::format("task{}", i % 50)),
              "bind");
        check(edge->execute().ok() ? Status::Ok() : Status(Error("edge")), "edge");
    }
    std::mt19937_64 rng(9);
    for (int64_t k = 0; k < r.metas; ++k) {
        const int64_t a = static_cast<int64_t>(rng() % static_cast<uint64_t>(r.edges));
        // The offset from a is between 1 and edges - 1, so a meta edge never joins a decision to
        // itself. With 5 edges, a = 3 and a draw of 2, b is (3 + 1 + 2) % 5 = 1. At least two
        // edges are needed once there are metas.
        const int64_t b = (a + 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(r.edges - 1))) % r.edges;
        check(meta->bind_all(fmt::format("d{}", a), fmt::format("d{}", b), kMetaRelations[k % 4], 1'700'000'000 + k),
              "bind");
        check(meta->execute().ok() ? Status::Ok() : Status(Error("meta")), "meta");
    }
    check(tx->commit(), "commit");
}

// The export's edge query stepped to its end without rendering anything.
void bare_query(const fs::path& db) {
    auto store = store::CausalStore::open(db);
    if (!store.ok()) std::exit(2);
    auto pc = store->conn();
    auto st = (*pc)->prepare(
        "SELECT cf.text, cf.created_at, ct.text, ct.created_at, ce.relation, ce.confidence, ce.task_tag, "
        "ce.event_time, ce.discovered_at, ce.valid_to, ce.discovered_by, ce.outcome_polarity FROM causal_edges ce "
        "JOIN chunks cf ON cf.id = ce.from_id JOIN chunks ct ON ct.id = ce.to_id "
        "WHERE ce.confidence >= ?1 AND ce.event_time >= ?2 ORDER BY ce.id");
    if (!st.ok()) std::exit(2);
    // These bounds let every inserted row through, as confidences start at 0.3 and times are
    // positive. Nothing filters on valid_to, so retired edges are read too, as in the exports with
    // --include-invalidated.
    check(st->bind_all(0.0, int64_t{0}), "bind");
    size_t bytes = 0;
    while (*st->step()) bytes += st->column_text(0).size() + st->column_text(2).size();
    // The sum makes the loop fetch both texts of each row, and a sum of zero means that there was
    // nothing to read.
    if (bytes == 0) std::exit(2);
}

// Phases run in the child: stdout (the command's report) is dropped.
int phase(const std::vector<std::string>& a) {
    // a[0] is the program name and a[1] the phase. For the export and import phases a[2] is the
    // share file and a[3] the database; for the others a[2] is the database.
    const std::string& what = a[1];
    std::ostringstream out, err;
    const cli::Io io{out, err};
    auto ok = [](const cli::CommandResult& r) { return r.code() == 0 ? 0 : 1; };
    if (what == "export")
        return ok(cli::commands::io::cmd_export({a[2], "--db", a[3], "--include-invalidated", "--no-redact"}, io));
    if (what == "export-redact")
        return ok(cli::commands::io::cmd_export({a[2], "--db", a[3], "--include-invalidated"}, io));
    if (what == "import") return ok(cli::commands::io::cmd_import({a[2], "--db", a[3]}, io));
    if (what == "align") return ok(cli::commands::io::cmd_import({a[2], "--db", a[3], "--align"}, io));
    if (what == "bare-query") {
        bare_query(a[2]);
        return 0;
    }
    if (what == "raw-insert") {
        auto store = store::CausalStore::open(a[2]);
        if (!store.ok()) return 2;
        auto pc = store->conn();
        // The rows are generated before the clock starts, so making the words is not counted as
        // insert time.
        const Rows rows = make_rows(std::stoll(a[3]), std::stoll(a[4]));
        // Only the inserts are timed; the parent reads the figure back.
        const auto t0 = std::chrono::steady_clock::now();
        insert_rows(**pc, rows);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The figure goes through a file named by the parent, as the child's standard output does
        // not reach it.
        FILE* f = std::fopen(a[5].c_str(), "w");
        if (f == nullptr) return 2;
        std::fprintf(f, "%.6f\n", secs);
        std::fclose(f);
        return 0;
    }
    // Opening and closing a store does no work on records, so its time and memory are the floor
    // contained in the other phases.
    if (what == "idle") {
        auto store = store::CausalStore::open(a[2]);
        return store.ok() ? 0 : 2;
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // The binary has two roles. A first argument without leading dashes, such as "import", makes
    // it a child that runs one phase; "--edges" or no argument makes it the parent that starts the
    // phases.
    if (args.size() > 1 && args[1].rfind("--", 0) != 0) return phase(args);

    int64_t edges = 100'000, metas = 10'000;
    int runs = 3;
    fs::path dir = fs::temp_directory_path() / fmt::format("qv-share-bench-{}", getpid());
    // Options are read as pairs of name and value. A last name without a value is ignored, and an
    // unknown name is skipped with its value.
    for (size_t i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--edges") edges = std::stoll(args[i + 1]);
        if (args[i] == "--metas") metas = std::stoll(args[i + 1]);
        if (args[i] == "--runs") runs = std::stoi(args[i + 1]);
        if (args[i] == "--dir") dir = args[i + 1];
    }
    fs::create_directories(dir);
    const fs::path src = dir / "src.db", file = dir / "share.jsonl";
    const std::string n_edges = std::to_string(edges), n_metas = std::to_string(metas);
    // One count serves all rows of the table: 110,000 with the defaults.
    const uint64_t records = static_cast<uint64_t>(edges + metas);

    auto fresh = [&](const fs::path& db) {
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
    };
    std::vector<bench::PhaseRun> raw, idle, bare, exp, exp_redact, imp, align;
    // The phases of a run build on each other: raw-insert fills src, the query and both exports
    // read it, import loads the exported file into an empty dst, and align loads that file again
    // into the now filled dst. Changing the order would change what is measured.
    for (int r = 0; r < runs; ++r) {
        fresh(src);
        idle.push_back(bench::run_phase({"", "idle", src.string()}));
        const fs::path inner = dir / "inner.txt";
        raw.push_back(bench::run_phase({"", "raw-insert", src.string(), n_edges, n_metas, inner.string()}));
        if (FILE* f = std::fopen(inner.c_str(), "r")) {
            // Replaces the time that run_phase returned with the child's own, which covers the
            // inserts only.
            if (std::fscanf(f, "%lf", &raw.back().secs) != 1) return 2;
            std::fclose(f);
        }
        bare.push_back(bench::run_phase({"", "bare-query", src.string()}));
        exp.push_back(bench::run_phase({"", "export", file.string(), src.string()}));
        // Written under another name, so that share.jsonl stays the unredacted export that the
        // imports read.
        exp_redact.push_back(bench::run_phase({"", "export-redact", (dir / "redacted.jsonl").string(), src.string()}));
        const fs::path dst = dir / "dst.db";
        // Without this, a second run would import into a store that already holds the records.
        fresh(dst);
        imp.push_back(bench::run_phase({"", "import", file.string(), dst.string()}));
        align.push_back(bench::run_phase({"", "align", file.string(), dst.string()}));
    }
    const auto file_mb = static_cast<double>(fs::file_size(file)) / 1e6;
    std::printf("%lld edges (every tenth retired) and %lld meta edges, %lld chunks; share file %.1f MB; %d runs\n\n",
                static_cast<long long>(edges), static_cast<long long>(metas), static_cast<long long>(2 * edges),
                file_mb, runs);
    std::printf("| phase | p50 | p99 | records/s (mean) | peak RSS |\n|---|---|---|---|---|\n");
    auto row = [&](const char* name, const std::vector<bench::PhaseRun>& rs) {
        const bench::PhaseSummary s = bench::summarize(rs);
        // A mean of 2 s for 110,000 records prints as 55000 records/s. The idle row uses the same
        // formula although it handles no records.
        std::printf("| %s | %.2f s | %.2f s | %.0f | %ld MB |\n", name, s.p50, s.p99,
                    static_cast<double>(records) / s.mean, s.rss_mb);
    };
    row("open the store only (process baseline)", idle);
    row("baseline: raw inserts, one transaction", raw);
    row("baseline: export's edge query, bare", bare);
    row("`export --include-invalidated --no-redact`", exp);
    row("`export --include-invalidated` (redacting)", exp_redact);
    row("`import` into a fresh store", imp);
    row("`import --align` of the same file", align);
    std::error_code ec;
    // The overload with an error code does not throw, so a failed cleanup leaves the printed
    // results and the exit status as they are.
    fs::remove_all(dir, ec);
    return 0;
}
