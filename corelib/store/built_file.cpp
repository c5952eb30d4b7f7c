#include "corelib/store/built_file.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "corelib/store/store.h"
#include "corelib/util/test_steps.h"

namespace qv::store {

namespace {

constexpr std::string_view kCountContent =
    "SELECT (SELECT COUNT(*) FROM causal_edges), (SELECT COUNT(*) FROM meta_causal_edges),"
    " (SELECT COUNT(*) FROM chunks), (SELECT COUNT(*) FROM agent_facts)";
constexpr std::string_view kRemoved = "{} was removed while the run built it; nothing replaced";
constexpr std::string_view kReplaced = "{} was replaced by another file while the run built it; nothing replaced";
constexpr std::string_view kOtherCounts =
    "{} holds {} causal edges, {} meta edges, {} chunks and {} facts where the run wrote {}, {}, {} and {}; "
    "nothing replaced";

}  // namespace

Result<ContentCounts> count_content(sqlite::Connection& conn) {
    QV_TRY(stmt, conn.prepare(kCountContent));
    QV_TRY(row, stmt.step());
    if (!row) return Error("no row counts");
    return ContentCounts{stmt.column_int64(0), stmt.column_int64(1), stmt.column_int64(2), stmt.column_int64(3)};
}

Status check_still_named(const files::RunClaim& file) {
    if (file.names_claimed_file()) return Status::Ok();
    struct stat st {};
    const bool gone = ::lstat(file.path().c_str(), &st) != 0 && errno == ENOENT;
    return Error(fmt::format(fmt::runtime(gone ? kRemoved : kReplaced), file.path().string()));
}

Result<sqlite::Connection> open_built(const files::RunClaim& file, const ContentCounts& written) {
    QV_CHECK(check_still_named(file));
    QV_TRY(name, sqlite::FileName::of(file.path()));
    QV_TRY(conn, sqlite::Connection::open(name, SQLITE_OPEN_READWRITE));
    QV_CHECK(conn.busy_timeout(kBusyTimeoutMs));
    // Checked again once open: what the connection reads is the claimed
    // file unless the name moved between the two checks and back.
    QV_CHECK(check_still_named(file));
    QV_TRY(counts, count_content(conn));
    if (counts != written) {
        return Error(fmt::format(kOtherCounts, file.path().string(), counts.causal_edges, counts.meta_edges,
                                 counts.chunks, counts.facts, written.causal_edges, written.meta_edges, written.chunks,
                                 written.facts));
    }
    steps::reached(kStepBuiltChecked);
    return conn;
}

}  // namespace qv::store
