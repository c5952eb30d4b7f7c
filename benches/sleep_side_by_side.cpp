// `quorvel sleep` beside reading every row of the same store, on stores of
// decisions recorded through `record_decision` (Zipf words from a
// 5,000-word vocabulary, 20 task tags, as benches/fts5_side_by_side.py
// builds them). The clock is fixed, so two builds of the command can be
// compared byte for byte.
//
//   sleep_side_by_side build   DIR [SIZES]            stores DIR/q_<size>.db (default 1000,10000,100000)
//   sleep_side_by_side time    DIR SIZE [RUNS] [AGE]  p50/p99 of the three cases, interleaved
//   sleep_side_by_side outputs DIR SIZE AGE OUT       reports, progress lines and `sqlite3 .dump`s
//
// AGE is how many seconds after the store's newest chunk "now" lies
// (default 3600: the day the store was built; 30 days makes every edge decay).
// `time` runs, per round and in rotating order: the baseline (every row of
// every table read with SELECT * on its own connection), `sleep --dry-run`
// and `sleep`, each on a fresh copy of the store (the copy is not timed).
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/commands/sleep.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/sqlite/file_name.h"
#include "corelib/util/clock.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

constexpr size_t kVocabulary = 5000;
constexpr int kTags = 20;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "sleep_side_by_side: %s\n", what.c_str());
    std::exit(2);
}

// Deterministic rows: pseudo-words from syllables, drawn with weight 1/rank.
class Corpus {
public:
    Corpus() : rng_(20) {
        const char* onsets[] = {"b", "c", "d", "f", "g", "h",  "j",  "k",  "l",  "m",  "n",  "p", "r",
                                "s", "t", "v", "w", "z", "br", "cl", "dr", "gr", "pl", "st", "tr"};
        const char* vowels[] = {"a", "e", "i", "o", "u", "ai", "ea", "io", "ou"};
        std::mt19937_64 g(20);
        while (words_.size() < kVocabulary) {
            std::string w;
            for (int k = 0, n = 2 + static_cast<int>(g() % 2); k < n; ++k) {
                w += onsets[g() % std::size(onsets)];
                w += vowels[g() % std::size(vowels)];
            }
            if (std::find(words_.begin(), words_.end(), w) == words_.end()) words_.push_back(w);
        }
        double sum = 0.0;
        for (size_t r = 0; r < kVocabulary; ++r) cum_.push_back(sum += 1.0 / static_cast<double>(r + 1));
    }
    std::string phrase(int lo, int hi) {
        const int n = lo + static_cast<int>(rng_() % static_cast<uint64_t>(hi - lo + 1));
        std::string s;
        for (int k = 0; k < n; ++k) (s += k ? " " : "") += word();
        return s;
    }
    memory::ops::RecordDecisionParams decision() {
        static const char* relations[] = {"caused", "enabled", "prevented", "no_effect"};
        std::string d = phrase(8, 16);
        d[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(d[0])));
        memory::ops::RecordDecisionParams p;
        p.decision = std::move(d);
        p.outcome = phrase(6, 12);
        p.relation = relations[rng_() % 4];
        p.task_tag = fmt::format("area{:02}", rng_() % kTags);
        return p;
    }

private:
    std::string word() {
        const double x = std::uniform_real_distribution<double>(0.0, cum_.back())(rng_);
        const size_t i = static_cast<size_t>(std::lower_bound(cum_.begin(), cum_.end(), x) - cum_.begin());
        return words_[std::min(i, kVocabulary - 1)];
    }
    std::mt19937_64 rng_;
    std::vector<std::string> words_;
    std::vector<double> cum_;
};

fs::path store_path(const fs::path& dir, long size) { return dir / fmt::format("q_{}.db", size); }

void copy_store(const fs::path& from, const fs::path& to) {
    for (const char* ext : {"", "-wal", "-shm"}) fs::remove(to.string() + ext);
    fs::copy_file(from, to);
}

void build(const fs::path& dir, const std::string& sizes) {
    fs::create_directories(dir);
    const fs::path building = dir / "building.db";
    for (const char* ext : {"", "-wal", "-shm"}) fs::remove(building.string() + ext);
    Corpus corpus;
    long done = 0;
    std::stringstream list(sizes);
    for (std::string item; std::getline(list, item, ',');) {
        const long size = std::stol(item);
        {
            auto mem = memory::Memory::open(building, "bench");
            if (!mem.ok()) die(mem.error().to_string());
            const auto t0 = std::chrono::steady_clock::now();
            for (; done < size; ++done) {
                const std::string reply = memory::ops::record_decision(*mem, corpus.decision());
                if (reply.rfind("✅", 0) != 0) die(reply);
            }
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::printf("{\"case\": \"build %ld\", \"s\": %.1f}\n", size, s);
            std::fflush(stdout);
        }  // the last connection's close folds the log into the file
        copy_store(building, store_path(dir, size));
    }
    for (const char* ext : {"", "-wal", "-shm"}) fs::remove(building.string() + ext);
}

sqlite3* open_readonly(const fs::path& db) {
    sqlite3* h = nullptr;
    auto name = sqlite::FileName::of(db);
    if (!name.ok() || sqlite3_open_v2(name->c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        die("cannot open " + db.string());
    }
    return h;
}

// Epoch seconds of the newest chunk.
int64_t newest_chunk_time(const fs::path& db) {
    sqlite3* h = open_readonly(db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "SELECT max(created_at) FROM chunks", -1, &st, nullptr);
    int64_t t = 0;
    if (sqlite3_step(st) == SQLITE_ROW) t = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(h);
    return t;
}

// The baseline: every row of every table, every column's value fetched.
size_t read_every_row(const fs::path& db) {
    sqlite3* h = open_readonly(db);
    std::vector<std::string> tables;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
        tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    size_t bytes = 0;
    for (const auto& t : tables) {
        const std::string sql = fmt::format("SELECT * FROM \"{}\"", t);
        sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int c = 0, n = sqlite3_column_count(st); c < n; ++c) {
                if (sqlite3_column_type(st, c) == SQLITE_BLOB) {
                    (void)sqlite3_column_blob(st, c);
                } else {
                    (void)sqlite3_column_text(st, c);
                }
                bytes += static_cast<size_t>(sqlite3_column_bytes(st, c));
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return bytes;
}

// Standard error of the command, timing each progress line: the time since
// the previous line goes to the stage the line closes.
class StageClock : public std::streambuf {
public:
    StageClock() { restart(); }
    void restart() { last_ = std::chrono::steady_clock::now(); }
    std::map<std::string, std::vector<double>> ms;
    std::string text;

protected:
    int overflow(int c) override {
        if (c == EOF) return c;
        text += static_cast<char>(c);
        if (c == '\n') {
            const auto now = std::chrono::steady_clock::now();
            ms[line_.substr(0, line_.find(" done"))].push_back(
                std::chrono::duration<double, std::milli>(now - last_).count());
            last_ = now;
            line_.clear();
        } else {
            line_ += static_cast<char>(c);
        }
        return c;
    }

private:
    std::chrono::steady_clock::time_point last_;
    std::string line_;
};

// `sleep [--dry-run]` on `db` in process; its report, or a stop.
std::string run_sleep(const fs::path& db, bool dry_run, StageClock& stages) {
    std::ostringstream out;
    std::ostream err(&stages);
    cli::Words words{"--db", db.string()};
    if (dry_run) words.emplace_back("--dry-run");
    stages.restart();
    const cli::CommandResult r = cli::commands::cmd_sleep(words, {out, err});
    if (r.error()) die(r.error()->to_string());
    return out.str();
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::string load() {
    double l[3] = {0, 0, 0};
    getloadavg(l, 3);
    return fmt::format("{:.1f} {:.1f} {:.1f}", l[0], l[1], l[2]);
}

void time_cases(const fs::path& dir, long size, int runs, int64_t age) {
    const fs::path base = store_path(dir, size);
    const fs::path scratch = dir / fmt::format("time_{}.db", size);
    clock::set_now_for_tests(newest_chunk_time(base) + age);
    std::vector<double> baseline, dry, real;
    StageClock dry_stages, real_stages;
    (void)read_every_row(base);  // page cache warm for every case
    for (int r = 0; r < runs; ++r) {
        for (int k = 0; k < 3; ++k) {
            switch ((r + k) % 3) {
                case 0: {
                    const auto t0 = std::chrono::steady_clock::now();
                    (void)read_every_row(base);
                    baseline.push_back(ms_since(t0));
                    break;
                }
                case 1:
                case 2: {
                    const bool is_dry = (r + k) % 3 == 1;
                    copy_store(base, scratch);
                    const auto t0 = std::chrono::steady_clock::now();
                    (void)run_sleep(scratch, is_dry, is_dry ? dry_stages : real_stages);
                    (is_dry ? dry : real).push_back(ms_since(t0));
                    break;
                }
            }
        }
    }
    clock::reset_now();
    for (const char* ext : {"", "-wal", "-shm"}) fs::remove(scratch.string() + ext);
    for (const char* ext : {"-wal", "-shm"}) fs::remove(base.string() + ext);
    const double b50 = pct(baseline, 0.5);
    auto line = [&](const char* name, const std::vector<double>& v, const StageClock* stages) {
        std::string stage_text;
        if (stages) {
            for (const auto& [stage, times] : stages->ms) {
                stage_text += fmt::format("{}\"{}\": {:.0f}", stage_text.empty() ? "" : ", ", stage, pct(times, 0.5));
            }
        }
        std::printf(
            "{\"case\": \"%s %ld\", \"p50_ms\": %.1f, \"p99_ms\": %.1f, \"runs\": %zu, \"x_baseline\": %.2f, "
            "\"load\": \"%s\"%s}\n",
            name, size, pct(v, 0.5), pct(v, 0.99), v.size(), b50 > 0 ? pct(v, 0.5) / b50 : 0.0, load().c_str(),
            stages ? fmt::format(", \"stages_p50_ms\": {{{}}}", stage_text).c_str() : "");
    };
    line("read every row", baseline, nullptr);
    line("sleep --dry-run", dry, &dry_stages);
    line("sleep", real, &real_stages);
    std::fflush(stdout);
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
    if (!f) die("cannot write " + path.string());
}

void dump(const fs::path& db, const fs::path& to) {
    const std::string cmd = fmt::format("sqlite3 '{}' .dump > '{}'", db.string(), to.string());
    if (std::system(cmd.c_str()) != 0) die("failed: " + cmd);
}

// Fixed copy names, so the reports of two builds name the same database.
// After the real cycle a second one runs on its result 200 days later
// ("again"), over the meta edges the first wrote, with decay and forgetting.
void outputs(const fs::path& dir, long size, int64_t age, const fs::path& out) {
    const fs::path base = store_path(dir, size);
    fs::create_directories(out);
    const int64_t now = newest_chunk_time(base) + age;
    for (const char* name : {"dry", "real", "again"}) {
        const bool is_dry = std::string_view(name) == "dry";
        const bool again = std::string_view(name) == "again";
        const fs::path copy = dir / fmt::format("compare_{}_{}.db", size, again ? "real" : name);
        if (!again) copy_store(base, copy);
        clock::set_now_for_tests(again ? now + 200 * 86400 : now);
        StageClock stages;
        write_file(out / fmt::format("{}.out", name), run_sleep(copy, is_dry, stages));
        write_file(out / fmt::format("{}.err", name), stages.text);
        dump(copy, out / fmt::format("{}.dump", name));
        if (!std::string_view(name).starts_with("real")) {
            for (const char* ext : {"", "-wal", "-shm"}) fs::remove(copy.string() + ext);
        }
    }
    clock::reset_now();
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() >= 2 && a[0] == "build") {
        build(a[1], a.size() > 2 ? a[2] : "1000,10000,100000");
    } else if (a.size() >= 3 && a[0] == "time") {
        time_cases(a[1], std::stol(a[2]), a.size() > 3 ? std::stoi(a[3]) : 3, a.size() > 4 ? std::stoll(a[4]) : 3600);
    } else if (a.size() == 5 && a[0] == "outputs") {
        outputs(a[1], std::stol(a[2]), std::stoll(a[3]), a[4]);
    } else {
        std::fprintf(stderr,
                     "usage: sleep_side_by_side build DIR [SIZES] | time DIR SIZE [RUNS] [AGE] | outputs DIR SIZE AGE "
                     "OUT\n");
        return 2;
    }
    return 0;
}
