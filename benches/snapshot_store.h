// A file store for the snapshot benchmarks: N decisions and outcomes
// seeded by SQLite itself, and one more edge per call of grow, so each
// commit has a body of its own.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/command.h"
#include "corelib/snapshot_repo/state_dir.h"
#include "corelib/store/store.h"
#include "corelib/util/files.h"

namespace qv::bench {

// N decisions and outcomes with texts of about ten words, every tenth edge
// retired, written by SQLite itself in one statement per table.
constexpr std::string_view kSeedChunks =
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
    "INSERT INTO chunks (id, text, created_at) "
    "SELECT 'd' || i, 'decision ' || i || ' use the ' || (i % 97) || ' retry policy with backoff of ' || (i % 13) || "
    "' seconds', 1600000000 + i FROM n UNION ALL "
    "SELECT 'o' || i, 'outcome ' || i || ' the queue drained after ' || (i % 41) || ' attempts', 1600000000 + i FROM n";
constexpr std::string_view kSeedEdges =
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
    "INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, discovered_at, valid_to, task_tag) "
    "SELECT 'd' || i, 'o' || i, 'caused', 0.3 + (i % 70) / 100.0, 1600000000 + i * 60, 1600000000 + i * 60, "
    "CASE WHEN i % 10 = 9 THEN 1600000000 + i * 60 + 30 END, 'task' || (i % 50) FROM n";
// One more edge between existing chunks: each commit has a body of its own.
constexpr std::string_view kGrow =
    "INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, discovered_at) "
    "VALUES ('d0', 'o1', 'enabled', 0.5, ?1, ?1)";

inline void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what.c_str());
        std::exit(2);
    }
}

inline void run_sql(const std::filesystem::path& db, std::string_view sql, int64_t arg) {
    auto store = store::CausalStore::open(db);
    check(store.ok(), "open");
    auto pc = store->conn();
    check(pc.ok(), "conn");
    auto st = (*pc)->prepare(sql);
    check(st.ok() && st->bind(1, arg).ok() && st->execute().ok(), std::string(sql.substr(0, 30)));
}

// The store-shaping phases of a benchmark's child process: "seed DB N" and
// "grow DB T"; nullopt for any other phase.
inline std::optional<int> store_phase(const std::vector<std::string>& a) {
    if (a[1] == "seed") {
        run_sql(a[2], kSeedChunks, std::stoll(a[3]));
        run_sql(a[2], kSeedEdges, std::stoll(a[3]));
        return 0;
    }
    if (a[1] == "grow") {
        run_sql(a[2], kGrow, std::stoll(a[3]));
        return 0;
    }
    return std::nullopt;
}

// A command's exit status as a phase's, its error on standard error.
inline int command_status(const cli::CommandResult& r) {
    if (r.code() != 0 && r.error()) std::fprintf(stderr, "%s\n", r.error()->to_string().c_str());
    return r.code() == 0 ? 0 : 1;
}

// Removes a database file and its companions.
inline void remove_db(const std::filesystem::path& db) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix, ec);
}

// The record lines of the head commit of `db` written to `out` as an import
// file: what a checkout or a pull imports.
inline std::filesystem::path head_body(const std::filesystem::path& db, const std::filesystem::path& out) {
    namespace git = cli::commands::git;
    const std::filesystem::path state = git::state_dir(db);
    const std::string head = git::read_ref(git::head_ref_path(state)).value_or("");
    auto object = files::read_file(state / "objects" / head);
    check(object.ok(), "read head");
    check(files::replace_file(out, object->substr(object->find('\n') + 1)).ok(), "write body");
    return out;
}

}  // namespace qv::bench
