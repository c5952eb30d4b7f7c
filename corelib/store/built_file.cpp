#include "corelib/store/built_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "corelib/sqlite/big_endian.h"
#include "corelib/store/store.h"
#include "corelib/util/files.h"
#include "corelib/util/test_steps.h"

namespace qv::store {

namespace {

constexpr std::string_view kCountContent =
    "SELECT (SELECT COUNT(*) FROM causal_edges), (SELECT COUNT(*) FROM meta_causal_edges),"
    " (SELECT COUNT(*) FROM chunks), (SELECT COUNT(*) FROM agent_facts)";
constexpr std::string_view kRemoved = "{} was removed while the run built it; nothing replaced";
constexpr std::string_view kReplaced = "{} was replaced by another file while the run built it; nothing replaced";
constexpr std::string_view kCut = "{} was truncated or damaged while the run built it; nothing replaced";

// SQLite's database header (fileformat2.html): its magic, the page size at
// 16 (1 for 65536), the pages the file holds at 28, valid while the change
// counter at 24 equals the number at 92.
constexpr size_t kHeaderBytes = 100;
constexpr std::string_view kMagic{"SQLite format 3\0", 16};

// Whether the database file open on `fd` holds its header and every page
// the header counts. A file in WAL mode holds at least that much: the log
// adds pages beyond it, never takes them away.
bool holds_what_its_header_counts(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return true;  // nothing to tell
    unsigned char header[kHeaderBytes];
    if (st.st_size < static_cast<off_t>(kHeaderBytes) || files::read_at(fd, header, kHeaderBytes, 0) != 0) return false;
    if (std::memcmp(header, kMagic.data(), kMagic.size()) != 0) return false;
    const uint64_t page_size = sqlite::u16_at(header + 16) == 1 ? 65536 : sqlite::u16_at(header + 16);
    const uint64_t pages = sqlite::u32_at(header + 28);
    if (pages == 0 || sqlite::u32_at(header + 24) != sqlite::u32_at(header + 92)) return true;
    return static_cast<uint64_t>(st.st_size) >= pages * page_size;
}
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

Status check_still_whole(const files::RunClaim& file) {
    QV_CHECK(check_still_named(file));
    if (!holds_what_its_header_counts(file.fd())) return Error(fmt::format(kCut, file.path().string()));
    return Status::Ok();
}

Error built_file_error(const files::RunClaim& file, const Error& e) {
    Status whole = check_still_whole(file);
    return whole.ok() ? e : whole.error();
}

namespace {

Result<sqlite::Connection> open_and_check(const files::RunClaim& file, const ContentCounts& written) {
    QV_CHECK(check_still_whole(file));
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

}  // namespace

Result<sqlite::Connection> open_built(const files::RunClaim& file, const ContentCounts& written) {
    auto opened = open_and_check(file, written);
    if (!opened.ok()) return built_file_error(file, opened.error());
    return opened;
}

}  // namespace qv::store
