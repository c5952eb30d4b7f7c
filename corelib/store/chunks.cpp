#include "corelib/store/chunks.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "corelib/bm25/bm25.h"
#include "corelib/sqlite/commit_feed.h"
#include "corelib/sqlite/rows_written.h"
#include "corelib/store/near_codes.h"
#include "corelib/store/row_util.h"
#include "corelib/store/store.h"
#include "corelib/tokens/tokenizer.h"
#include "corelib/util/fnv.h"
#include "corelib/util/test_steps.h"
#include "corelib/util/text.h"

namespace qv::store {
namespace {

constexpr std::string_view kSelectChunkText = "SELECT text FROM chunks WHERE id = ?1";
constexpr std::string_view kSelectChunkByText = "SELECT id FROM chunks WHERE text = ?1 ORDER BY created_at ASC LIMIT 1";
constexpr std::string_view kSelectChunkIdsByText = "SELECT id FROM chunks WHERE text = ?1 ORDER BY rowid";
constexpr std::string_view kSelectChunkIdAtRowidWithText = "SELECT id FROM chunks WHERE rowid = ?1 AND text = ?2";
// Signatures of the stored texts long enough to be compared.
constexpr std::string_view kSelectSignatures =
    "SELECT id, sparse_code FROM chunks WHERE sparse_code IS NOT NULL AND length(text) >= 20";
constexpr std::string_view kInsertChunk =
    "INSERT INTO chunks (id, text, created_at, sparse_code) VALUES (?1, ?2, ?3, ?4)";

// The largest counter value among the ids of the form ?1 (a GLOB pattern:
// the stem, escaped, then "[0-9]*") that hold only digits after the stem
// (?2 = the stem's length + 1), up to 18 of them.
// The highest counter stored on stem ?2 among the ids that sort at or after
// the refused id ?1 and have its length: ids of one length order as their
// counters do, so those are the counters at or past the refused one, and the
// primary key reaches them without reading the stem's earlier ids (up to the
// whole second's writes of every process). Lengths count characters, as
// substr does, so a prefix letter of several bytes is cut where it ends.
constexpr std::string_view kMaxCounterFromRefused =
    "SELECT MAX(CAST(substr(id, length(?2) + 1) AS INTEGER)) FROM chunks\n"
    "WHERE id >= ?1 AND id < ?2 || ':' AND length(id) = length(?1) AND length(id) <= length(?2) + 18\n"
    "  AND substr(id, length(?2) + 1) NOT GLOB '*[^0-9]*'";

constexpr size_t kNearDuplicateMinChars = 20;
constexpr int kNearDuplicateMaxBits = 2;
constexpr int kMaxIdAttempts = 4;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ---------------------------------------------------------------------------
// Exact-match and near-duplicate lookups.
//
// The table has no index on `text`, so the plain lookups scan every chunk.
// Each database seen by this process keeps an in-memory digest of its chunk
// rows (rowid, text hash, comparable signature) that answers both lookups
// without a scan. An exact match found in the digest is confirmed against
// the table before it is used.
//
// The digest follows the table by rowid: rows past the highest rowid it
// knows are read in. That holds only while every commit since it was read
// added rows: when that highest row is gone or holds another id (a
// rolled-back write) or the schema cookie moved (a checkout or restore put
// another content in the file, content_guard.h), it is read again whole.
// Past a commit the commit feed does not describe (another program's write
// may have edited a text in place), it reads again the rows in the ranges
// of the table's leaves those commits wrote (sqlite/rows_written.h), and the
// whole table only where the pages cannot tell.
// Reading it whole takes a second at 100k chunks, so writers read it before
// they take the write lock (begin_chunk_write), in a read transaction of
// their own, and catch up there until what is left is small; under the lock
// they read only the rows committed since.

struct ChunkDigest {
    std::mutex mu;
    bool built = false;
    // A look under the write lock found more to read than it may there: the
    // next read ahead of a write reads it, even though the digest is built.
    bool read_ahead = false;
    int64_t content = 0;  // the schema cookie it was read under
    // The committed state it was last brought up to date in (nullopt: not
    // known, as for a database in memory, which no other program writes).
    std::optional<sqlite::StateId> state;
    int64_t high_rowid = INT64_MIN;  // rows past it are new; INT64_MIN while none is known
    std::string high_id;
    std::unordered_multimap<uint64_t, int64_t> by_hash;  // text hash -> rowid
    // Every row held, ascending (those past high_rowid of a write that was
    // rolled back too, until they are found gone).
    struct Row {
        int64_t rowid;
        uint64_t hash;
    };
    std::vector<Row> rows;
    // Comparable rows (parseable signature, text of 20+ characters) in
    // ascending rowid, as a table scan returns them: their signatures, and
    // the rowid at each position.
    NearCodeIndex signatures;
    std::vector<int64_t> sig_rowid;
};

constexpr size_t kMaxDigests = 16;
// Rows past the digest that a write's first look under the write lock reads
// in itself; a longer catch-up (another process's bulk write) is read before
// the lock. A catch-up before the lock that read more than this is read
// again, since writers elsewhere committed meanwhile.
constexpr uint64_t kMaxRowsUnderLock = 1024;
// Catch-ups before the lock of one write, after which whatever is left is
// read under it: writers elsewhere that commit faster than the reads follow
// them cannot hold a write back.
constexpr int kCatchUpRounds = 8;
// Write transactions begun by one write after which the look under the lock
// reads whatever it must: each round before it found the file replaced.
constexpr int kReplacedRounds = 8;

struct DigestRegistry {
    std::mutex mu;
    std::list<std::pair<std::string, std::shared_ptr<ChunkDigest>>> lru;  // most recent first
};

DigestRegistry& registry() {
    static auto* r = new DigestRegistry();  // never destroyed: detached threads may outlive statics
    return *r;
}

// The digest of the connection's main database; null when it has no name.
std::shared_ptr<ChunkDigest> cache_for(sqlite::Connection& conn) {
    const char* name = sqlite3_db_filename(conn.raw(), "main");
    if (name == nullptr || *name == '\0') return nullptr;
    auto& r = registry();
    std::lock_guard lock(r.mu);
    for (auto it = r.lru.begin(); it != r.lru.end(); ++it) {
        if (it->first == name) {
            r.lru.splice(r.lru.begin(), r.lru, it);
            return it->second;
        }
    }
    r.lru.emplace_front(name, std::make_shared<ChunkDigest>());
    if (r.lru.size() > kMaxDigests) r.lru.pop_back();
    return r.lru.front().second;
}

constexpr std::string_view kSelectIdAtRowid = "SELECT id FROM chunks WHERE rowid = ?1";
// The columns of kSelectRowsFrom, of one row.
constexpr std::string_view kSelectRowAt =
    "SELECT rowid, id, text, sparse_code, length(text) FROM chunks WHERE rowid = ?1";
constexpr std::string_view kSelectHighestRow = "SELECT rowid, id FROM chunks ORDER BY rowid DESC LIMIT 1";
// The digest's highest row (?1) and the rows past it, ?2 rows at most
// (negative: all): one statement tells whether the digest still holds the
// table and reads what it lacks.
constexpr std::string_view kSelectRowsFrom =
    "SELECT rowid, id, text, sparse_code, length(text) FROM chunks WHERE rowid >= ?1 ORDER BY rowid LIMIT ?2";
constexpr std::string_view kConfirmChunk = "SELECT id, created_at FROM chunks WHERE rowid = ?1 AND text = ?2";

uint64_t text_hash(std::string_view text) { return hash::fnv1a64(text); }

void clear_digest(ChunkDigest& d) {
    d.built = false;
    d.by_hash.clear();
    d.rows.clear();
    d.signatures.clear();
    d.sig_rowid.clear();
    d.high_rowid = INT64_MIN;
    d.high_id.clear();
    d.state.reset();
}

// One row as the digest keeps it, read from a statement of kSelectRowsFrom's
// columns. Loose reads of id and text: an odd row must not stop every later
// write (a match is confirmed against the table anyway). The stored
// signature of a comparable row is read strictly, as the plain scan does.
struct DigestRow {
    int64_t rowid = 0;
    std::string id;
    uint64_t hash = 0;
    std::optional<SparseCode> signature;  // a comparable row's
};
Result<DigestRow> read_digest_row(sqlite::Statement& stmt) {
    DigestRow row;
    row.rowid = stmt.column_int64(0);
    row.id = stmt.column_text(1);
    row.hash = text_hash(stmt.column_text(2));
    if (stmt.column_int64(4) >= static_cast<int64_t>(kNearDuplicateMinChars)) {
        QV_TRY(stored, stmt.get_opt_text(3));
        if (stored) row.signature = parse_sparse_code(*stored);
    }
    return row;
}

// Appends `row`, past every row held.
void append_row(ChunkDigest& d, DigestRow row) {
    d.by_hash.emplace(row.hash, row.rowid);
    d.rows.push_back({row.rowid, row.hash});
    if (row.signature) {
        d.signatures.add(*row.signature);
        d.sig_rowid.push_back(row.rowid);
    }
    d.high_rowid = row.rowid;
    d.high_id = std::move(row.id);
}

enum class Followed { Yes, CannotTell, TooMany };

// Lays over `d`, which holds the table as the state `from` had it, the rows
// that the commits from there to the state `to` that `conn` reads may have
// changed: the table's leaves those commits wrote tell which (every row in
// their ranges is read again, one by one, and those gone dropped). TooMany,
// nothing changed, when more than `most` rows would be read.
Result<Followed> follow_written_rows(sqlite::Connection& conn, ChunkDigest& d, const sqlite::StateId& from,
                                     const sqlite::StateId& to, uint64_t most, uint64_t& rows_read) {
    const std::string_view tables[] = {"chunks"};
    QV_TRY(found, sqlite::rows_written_since(conn, from, to, tables));
    if (!found) return Followed::CannotTell;
    const std::vector<sqlite::RowSpan>& spans = (*found)[0];
    // The rows to read again, and the rows held that the table lacks: those
    // of a span it does not list, and those past its last row (left by a
    // write that was rolled back).
    std::vector<int64_t> again;
    std::vector<int64_t> gone;
    for (const auto& span : spans) {
        if (span.written) again.insert(again.end(), span.rows.begin(), span.rows.end());
        auto held = std::lower_bound(d.rows.begin(), d.rows.end(), span.lo,
                                     [](const ChunkDigest::Row& r, int64_t v) { return r.rowid < v; });
        for (; held != d.rows.end() && held->rowid <= span.hi; ++held) {
            if (!std::binary_search(span.rows.begin(), span.rows.end(), held->rowid)) gone.push_back(held->rowid);
        }
    }
    if (again.size() > most) return Followed::TooMany;
    rows_read = again.size();
    std::vector<DigestRow> read;
    read.reserve(again.size());
    {
        QV_TRY(stmt, conn.prepare_cached(kSelectRowAt));
        for (int64_t rowid : again) {
            if (read.size() == kMaxRowsUnderLock + 1) steps::reached(kStepDigestLongRead);
            QV_CHECK(stmt.bind(1, rowid));
            QV_TRY(more, stmt.step());
            if (more) {
                QV_TRY(row, read_digest_row(stmt));
                read.push_back(std::move(row));
            }
            stmt.reset();
        }
    }
    QV_TRY(top, conn.prepare_cached(kSelectHighestRow));
    QV_TRY(any, top.step());
    const int64_t last = any ? top.column_int64(0) : INT64_MIN;
    std::string last_id = any ? top.column_text(1) : std::string();
    top.reset();
    for (auto it = std::upper_bound(d.rows.begin(), d.rows.end(), last,
                                    [](int64_t v, const ChunkDigest::Row&r) { return v < r.rowid; });
         it != d.rows.end(); ++it) {
        gone.push_back(it->rowid);
    }

    // Every row read again or gone leaves the digest, then the rows read
    // come back in; the rows stay ascending, and so do the signatures.
    std::vector<int64_t> out(gone);
    for (const auto& row : read) out.push_back(row.rowid);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    auto leaving = [&](int64_t rowid) { return std::binary_search(out.begin(), out.end(), rowid); };
    std::vector<ChunkDigest::Row> kept;
    kept.reserve(d.rows.size() + read.size());
    for (const auto& row : d.rows) {
        if (!leaving(row.rowid)) {
            kept.push_back(row);
            continue;
        }
        auto [lo, hi] = d.by_hash.equal_range(row.hash);
        for (auto it = lo; it != hi; ++it) {
            if (it->second == row.rowid) {
                d.by_hash.erase(it);
                break;
            }
        }
    }
    std::vector<std::pair<int64_t, SparseCode>> codes;
    bool reindex = false;
    for (size_t i = 0; i < d.sig_rowid.size(); ++i) {
        if (leaving(d.sig_rowid[i])) {
            reindex = true;
        } else {
            codes.emplace_back(d.sig_rowid[i], d.signatures.at(i));
        }
    }
    const int64_t past = d.sig_rowid.empty() ? INT64_MIN : d.sig_rowid.back();
    for (const auto& row : read) {
        d.by_hash.emplace(row.hash, row.rowid);
        kept.push_back({row.rowid, row.hash});
        if (row.signature) {
            codes.emplace_back(row.rowid, *row.signature);
            reindex = reindex || row.rowid <= past;
        }
    }
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.rowid < b.rowid; });
    d.rows = std::move(kept);
    std::sort(codes.begin(), codes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (reindex) {
        d.signatures.clear();
        d.sig_rowid.clear();
    }
    for (const auto& [rowid, code] : codes) {
        if (!reindex && rowid <= past) continue;  // held already, in place
        d.signatures.add(code);
        d.sig_rowid.push_back(rowid);
    }
    d.high_rowid = last;
    d.high_id = std::move(last_id);
    return Followed::Yes;
}

// How far a sync may read, and what it checks.
enum class SyncReach {
    // Whatever it takes, the whole table included; the content's identity
    // is checked (a read ahead of a write, or the last resort under the lock).
    Any,
    // Up to kMaxRowsUnderLock rows; the content's identity is checked (the
    // first look of a write transaction).
    UnderLock,
    // The rows past the digest, however many; the content's identity is
    // checked, and a digest that would be read again whole is not (a look
    // under the lock after a catch-up before it).
    Since,
    // Whatever it takes, after a checked look in the same transaction or
    // inside a caller's own: the content's identity is not read again.
    Follow,
};

// Brings the digest up to date with the table as `conn` reads it: a digest
// that no longer holds the table (its highest row gone or another, or the
// schema cookie moved: a replaced file) is read again whole, in order.
// With SyncReach::UnderLock, stops after kMaxRowsUnderLock + 1 rows, keeps
// them, marks the digest for a read ahead and returns false; with
// SyncReach::Since, a digest that would be read again whole is marked so
// and false returned, nothing read; true once in step. `*rows` (when
// given): the rows read.
Result<bool> sync_cache(sqlite::Connection& conn, ChunkDigest& d, SyncReach reach, uint64_t* read_rows = nullptr) {
    if (read_rows != nullptr) *read_rows = 0;
    uint64_t followed_rows = 0;  // read again past commits nobody described
    bool same = d.built;
    int64_t content = d.content;
    if (reach != SyncReach::Follow || !d.built) {
        QV_TRY(read, read_content_id(conn));
        content = read.schema_version;
        same = same && content == d.content;
    }
    // The state this look reads (known once the read above took its snapshot).
    const std::optional<sqlite::StateId> now = sqlite::snapshot_state(conn);
    // A commit nobody described since the digest's state may have changed a
    // text in place, which no rowid tells: the pages it wrote tell which rows
    // to read again, else only a whole read is exact.
    if (same && d.state && (!now || !sqlite::described_between(conn, *d.state, *now))) {
        Followed followed = Followed::CannotTell;
        if (now) {
            const uint64_t most = reach == SyncReach::UnderLock ? kMaxRowsUnderLock : UINT64_MAX;
            QV_TRY(laid, follow_written_rows(conn, d, *d.state, *now, most, followed_rows));
            followed = laid;
        }
        if (followed == Followed::TooMany) {
            d.read_ahead = true;
            return false;
        }
        same = followed == Followed::Yes;
    }
    if (!same && reach == SyncReach::Since) {
        d.read_ahead = true;
        return false;
    }
    if (!same) clear_digest(d);
    d.content = content;
    d.built = true;  // a prefix of the table in rowid order, from here on
    d.state = now;

    const bool bounded = reach == SyncReach::UnderLock;
    const int64_t most = bounded ? static_cast<int64_t>(kMaxRowsUnderLock) + 1 : int64_t{-1};
    QV_TRY(stmt, conn.prepare_cached(kSelectRowsFrom));
    // The first row read must be the digest's highest, as it knows it.
    bool check_first = d.high_rowid != INT64_MIN;
    QV_CHECK(stmt.bind_all(d.high_rowid, check_first && most > 0 ? most + 1 : most));
    uint64_t rows = 0;
    while (true) {
        QV_TRY(more, stmt.step());
        if (check_first) {
            check_first = false;
            // Loose, as the rows are read below: an odd id must not stop writes.
            if (more && stmt.column_int64(0) == d.high_rowid && stmt.column_text(1) == d.high_id) continue;
            // Gone, or another row there: the whole table again, not here.
            if (reach == SyncReach::Since) {
                stmt.reset();
                clear_digest(d);
                d.read_ahead = true;
                return false;
            }
            clear_digest(d);
            d.built = true;
            stmt.reset();
            QV_CHECK(stmt.bind_all(d.high_rowid, most));
            continue;
        }
        if (!more) break;
        if (++rows == kMaxRowsUnderLock + 1 && !bounded) steps::reached(kStepDigestLongRead);
        QV_TRY(row, read_digest_row(stmt));
        append_row(d, std::move(row));
    }
    if (read_rows != nullptr) *read_rows = rows + followed_rows;
    if (bounded && rows > kMaxRowsUnderLock) {
        d.read_ahead = true;
        return false;
    }
    return true;
}

// The digest of `conn`'s database brought up to date under the write lock
// its caller holds (whatever that reads), locked for the caller's lookups;
// null when the database has no name.
struct SyncedDigest {
    std::shared_ptr<ChunkDigest> digest;
    std::unique_lock<std::mutex> lock;
};
Result<SyncedDigest> synced_digest(sqlite::Connection& conn) {
    SyncedDigest out;
    out.digest = cache_for(conn);
    if (!out.digest) return out;
    out.lock = std::unique_lock(out.digest->mu);
    QV_TRY(synced, sync_cache(conn, *out.digest, SyncReach::Follow));
    (void)synced;
    return out;
}

// The oldest chunk holding exactly `text` (ties: the first in table order).
Result<std::optional<std::string>> cached_exact_match(sqlite::Connection& conn, const ChunkDigest& d,
                                                      std::string_view text) {
    auto [lo, hi] = d.by_hash.equal_range(text_hash(text));
    if (lo == hi) return std::optional<std::string>();
    std::vector<int64_t> rowids;
    for (auto it = lo; it != hi; ++it) rowids.push_back(it->second);
    std::sort(rowids.begin(), rowids.end());
    QV_TRY(confirm, conn.prepare_cached(kConfirmChunk));
    std::optional<std::string> best;
    int64_t best_created = 0;
    for (int64_t rowid : rowids) {
        QV_CHECK(confirm.bind_all(rowid, text));
        QV_TRY(found, confirm.step());
        if (found) {
            std::string id;
            int64_t created = 0;
            QV_CHECK(rows::read_columns(confirm, id, created));
            if (!best || created < best_created) {
                best = std::move(id);
                best_created = created;
            }
        }
        confirm.reset();
    }
    return best;
}

Result<std::vector<std::string>> cached_near_duplicates(sqlite::Connection& conn, const ChunkDigest& d,
                                                        const SparseCode& code) {
    static_assert(kNearDuplicateMaxBits == 2, "the signature index finds codes within two bits");
    std::vector<std::string> ids;
    for (size_t i : d.signatures.within_two_bits(code)) {
        QV_TRY(stmt, conn.prepare_cached(kSelectIdAtRowid));
        QV_CHECK(stmt.bind(1, d.sig_rowid[i]));
        QV_TRY(found, stmt.step());
        if (found) {
            QV_TRY(id, stmt.get_text(0));
            ids.push_back(std::move(id));
        }
    }
    return ids;
}

Result<std::optional<std::string>> scanned_exact_match(sqlite::Connection& conn, std::string_view text) {
    return rows::first_value<std::string>(conn, kSelectChunkByText, text);
}

Result<std::vector<std::string>> scanned_near_duplicates(sqlite::Connection& conn, const SparseCode& code) {
    std::vector<std::string> ids;
    QV_TRY(scan, conn.prepare_cached(kSelectSignatures));
    while (true) {
        QV_TRY(row, scan.step());
        if (!row) break;
        std::string id, stored;
        QV_CHECK(rows::read_columns(scan, id, stored));
        auto other = parse_sparse_code(stored);
        if (other && hamming_distance(code, *other) <= kNearDuplicateMaxBits) ids.push_back(std::move(id));
    }
    return ids;
}

}  // namespace

std::string to_string(const SparseCode& code) { return fmt::format("{:016x}{:016x}", code.high, code.low); }

namespace {

// kSpread[b] holds bit k of b in byte k, so that adding it to a word of eight
// byte counters counts the set bits of eight signature positions at once.
constexpr std::array<uint64_t, 256> kSpread = [] {
    std::array<uint64_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        for (unsigned k = 0; k < 8; ++k) t[b] |= static_cast<uint64_t>((b >> k) & 1U) << (8 * k);
    }
    return t;
}();

// How many of the hashes added have each of the 128 bits set.
class BitCounts {
public:
    void add(uint64_t low, uint64_t high) {
        for (int j = 0; j < 8; ++j) {
            packed_[j] += kSpread[(low >> (8 * j)) & 0xff];
            packed_[8 + j] += kSpread[(high >> (8 * j)) & 0xff];
        }
        if (++pending_ == kByteLimit) flush();
    }
    // The same as `times` calls of add(low, high).
    void add(uint64_t low, uint64_t high, uint64_t times) {
        for (int i = 0; i < 64; ++i) {
            if ((low >> i) & 1) ones_[i] += times;
            if ((high >> i) & 1) ones_[64 + i] += times;
        }
    }
    // Bit i of the result (i < 64; `part` 1 for bits 64..127) is set when
    // more than half of `total` hashes have it set.
    uint64_t majority(int part, uint64_t total) {
        flush();
        uint64_t out = 0;
        for (int i = 0; i < 64; ++i) {
            if (2 * ones_[64 * part + i] > total) out |= uint64_t{1} << i;
        }
        return out;
    }

private:
    static constexpr int kByteLimit = 255;  // a byte counter holds 255 adds
    void flush() {
        for (int j = 0; j < 16; ++j) {
            for (int k = 0; k < 8; ++k) ones_[8 * j + k] += (packed_[j] >> (8 * k)) & 0xff;
            packed_[j] = 0;
        }
        pending_ = 0;
    }
    std::array<uint64_t, 16> packed_{};
    std::array<uint64_t, 128> ones_{};
    int pending_ = 0;
};

}  // namespace

SparseCode sparse_code(std::string_view text) {
    // Each token votes +1 on its set bits and -1 on the others; a bit wins
    // when its votes sum above zero, i.e. when more than half are set. The
    // votes only add up, so a token repeated at many places is hashed once
    // and votes as often as it stands.
    uint64_t places = 0;
    auto tokens = patterns::tokenizer::count_distinct(text, false, places);
    if (places == 0) {
        tokens.push_back({text::to_lower(text), 1});
        places = 1;
    }
    BitCounts counts;
    for (const auto& t : tokens) {
        const uint64_t h1 = hash::fnv1a64(t.token);
        counts.add(h1, hash::fnv1a64_update(h1, "#2"), t.count);
    }
    SparseCode code;
    code.low = counts.majority(0, places);
    code.high = counts.majority(1, places);
    return code;
}

std::optional<SparseCode> parse_sparse_code(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (hex_value(c) < 0) return std::nullopt;
    }
    while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
    if (text.size() > 32) return std::nullopt;
    SparseCode code;
    for (char c : text) {
        code.high = (code.high << 4) | (code.low >> 60);
        code.low = (code.low << 4) | static_cast<uint64_t>(hex_value(c));
    }
    return code;
}

std::string chunk_id_stem(std::string_view prefix, int64_t created_at) {
    std::string letter = prefix.empty() ? std::string("c") : text::take_chars(prefix, 1);
    return fmt::format("{}{}", letter, created_at);
}

std::string make_chunk_id(std::string_view prefix, int64_t created_at, uint64_t counter) {
    return fmt::format("{}{}", chunk_id_stem(prefix, created_at), counter);
}

std::string near_duplicate_note(std::string_view existing_id) {
    return fmt::format(
        "chunk reuse: near-duplicate of {} (hamming \u2264 2) \u2014 exact text differs, keeping separate node",
        existing_id);
}

namespace {

// Raises CHUNK_ID_COUNTER above the counter of every stored id of `stem` at
// or past `refused`, the id another writer took first.
Status skip_stored_counters(sqlite::Connection& conn, std::string_view stem, std::string_view refused) {
    QV_TRY(stmt, conn.prepare_cached(kMaxCounterFromRefused));
    QV_CHECK(stmt.bind_all(refused, stem));
    QV_TRY(row, stmt.step());
    if (!row || stmt.is_null(0)) return Status::Ok();
    QV_TRY(highest, stmt.get_int64(0));
    const uint64_t floor = static_cast<uint64_t>(std::max<int64_t>(highest, 0)) + 1;
    uint64_t cur = CHUNK_ID_COUNTER.load();
    while (cur < floor && !CHUNK_ID_COUNTER.compare_exchange_weak(cur, floor)) {}
    return Status::Ok();
}

}  // namespace

Result<std::string> insert_chunk_row(sqlite::Connection& conn, std::string_view stem, std::string_view text,
                                     int64_t created_at, const std::optional<std::string>& sparse_code) {
    run_pending_chunk_counter_seeds();
    for (int attempt = 0; attempt < kMaxIdAttempts; ++attempt) {
        std::string id = fmt::format("{}{}", stem, CHUNK_ID_COUNTER.fetch_add(1));
        QV_TRY(insert, conn.prepare_cached(kInsertChunk));
        QV_CHECK(insert.bind_all(id, text, created_at, sparse_code));
        auto done = insert.execute();
        if (done.ok()) {
            QV_CHECK(bm25::index_chunk(conn, id, text));
            return id;
        }
        if (!sqlite::is_unique_violation(conn.last_error_code())) return done.error();
        // Another process took this id: its counter runs ahead of ours on
        // the same stem, so jump past every value it has stored from here.
        QV_CHECK(skip_stored_counters(conn, stem, id));
    }
    return Error("chunk id collision after 4 retries");
}

Result<std::string> upsert_chunk(sqlite::Connection& conn, std::string_view text, int64_t created_at,
                                 std::string_view prefix) {
    QV_TRY(written, write_chunk(conn, text, created_at, prefix));
    return std::move(written.id);
}

Result<ChunkWrite> write_chunk(sqlite::Connection& conn, std::string_view text, int64_t created_at,
                               std::string_view prefix) {
    const SparseCode code = sparse_code(text);
    const bool compare = text::char_count(text) >= kNearDuplicateMinChars;
    std::vector<std::string> near;
    QV_TRY(synced, synced_digest(conn));
    if (const auto& cache = synced.digest) {
        QV_TRY(existing, cached_exact_match(conn, *cache, text));
        if (existing) {
            QV_CHECK(bm25::index_chunk(conn, *existing, text));
            return ChunkWrite{std::move(*existing), true};
        }
        if (compare) {
            QV_TRY(found, cached_near_duplicates(conn, *cache, code));
            near = std::move(found);
        }
    } else {
        QV_TRY(existing, scanned_exact_match(conn, text));
        if (existing) {
            QV_CHECK(bm25::index_chunk(conn, *existing, text));
            return ChunkWrite{std::move(*existing), true};
        }
        if (compare) {
            QV_TRY(found, scanned_near_duplicates(conn, code));
            near = std::move(found);
        }
    }
    for (const auto& id : near) std::fputs((near_duplicate_note(id) + "\n").c_str(), stderr);

    QV_TRY(id, insert_chunk_row(conn, chunk_id_stem(prefix, created_at), text, created_at, to_string(code)));
    return ChunkWrite{std::move(id), false};
}

Result<std::vector<std::vector<std::string>>> chunk_ids_with_texts(sqlite::Connection& conn,
                                                                   std::span<const std::string_view> texts) {
    std::vector<std::vector<std::string>> out(texts.size());
    QV_TRY(synced, synced_digest(conn));
    const auto& cache = synced.digest;
    if (!cache) {
        QV_TRY(scan, conn.prepare_cached(kSelectChunkIdsByText));
        for (size_t i = 0; i < texts.size(); ++i) {
            QV_CHECK(scan.bind(1, texts[i]));
            for (;;) {
                QV_TRY(row, scan.step());
                if (!row) break;
                QV_TRY(id, scan.get_text(0));
                out[i].push_back(std::move(id));
            }
            scan.reset();
        }
        return out;
    }
    QV_TRY(confirm, conn.prepare_cached(kSelectChunkIdAtRowidWithText));
    std::vector<int64_t> rowids;
    for (size_t i = 0; i < texts.size(); ++i) {
        auto [lo, hi] = cache->by_hash.equal_range(text_hash(texts[i]));
        rowids.clear();
        for (auto it = lo; it != hi; ++it) rowids.push_back(it->second);
        std::sort(rowids.begin(), rowids.end());
        for (int64_t rowid : rowids) {
            QV_CHECK(confirm.bind_all(rowid, texts[i]));
            QV_TRY(found, confirm.step());
            if (found) {
                QV_TRY(id, confirm.get_text(0));
                out[i].push_back(std::move(id));
            }
            confirm.reset();
        }
    }
    return out;
}

namespace {

// The read before the lock: `conn` outside any transaction. Unless `catch_up`,
// no SQL when the digest was read and nothing since asked for more. Returns
// the rows read.
Result<uint64_t> read_ahead(sqlite::Connection& conn, bool catch_up) {
    auto cache = cache_for(conn);
    if (!cache) return uint64_t{0};
    std::lock_guard lock(cache->mu);
    if (!catch_up && cache->built && !cache->read_ahead) return uint64_t{0};
    // One snapshot for the schema cookie and the rows: a replacement that
    // lands meanwhile is seen whole by the next look.
    QV_TRY(read, sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Deferred));
    uint64_t rows = 0;
    QV_TRY(synced, sync_cache(conn, *cache, SyncReach::Any, &rows));
    (void)synced;
    cache->read_ahead = false;
    QV_CHECK(read.commit());
    return rows;
}

}  // namespace

Status read_chunk_digest_ahead(sqlite::Connection& conn) {
    if (!conn.autocommit()) return Status::Ok();
    QV_TRY(rows, read_ahead(conn, false));
    (void)rows;
    return Status::Ok();
}

namespace {

// Under the write lock, the first look of a write transaction: the digest
// in step with the table as far as `reach` lets it read; false (the rows
// read kept, the rest left for a read ahead) when that was not far enough.
Result<bool> chunk_digest_in_step(sqlite::Connection& conn, SyncReach reach) {
    auto cache = cache_for(conn);
    if (!cache) return true;
    std::lock_guard lock(cache->mu);
    return sync_cache(conn, *cache, reach);
}

}  // namespace

Result<sqlite::Transaction> begin_chunk_write(sqlite::Connection& conn,
                                              const std::function<Result<sqlite::Transaction>()>& begin) {
    if (!conn.autocommit()) {
        // Inside the caller's transaction: its lock, its reads; the look checks
        // the content, so the chunk lookups of the savepoint may follow.
        QV_TRY(tx, begin());
        QV_TRY(in_step, chunk_digest_in_step(conn, SyncReach::Any));
        (void)in_step;
        return tx;
    }
    // The id counter's deferred raise counts every chunk id: not under the lock either.
    run_pending_chunk_counter_seeds();
    // The first round reads ahead only what an earlier look asked for (a
    // write that follows the digest costs one look under the lock); a look
    // that found too much, or a content it must read again, sends the write
    // round again, and from then on it catches up before the lock until a
    // read finds little (the writers elsewhere committed little meanwhile),
    // and under the lock reads only what came since, however much. Only a
    // replacement of the file's content (or a rolled-back write of this
    // process) between the read and the lock sends it round once more; the
    // last round reads whatever it must under the lock.
    for (int round = 0;; ++round) {
        QV_TRY(rows, read_ahead(conn, round > 0));
        for (int more = 1; round > 0 && rows > kMaxRowsUnderLock && more < kCatchUpRounds; ++more) {
            QV_TRY(again, read_ahead(conn, true));
            rows = again;
        }
        QV_TRY(tx, begin());
        const SyncReach reach = round == 0                ? SyncReach::UnderLock
                                : round < kReplacedRounds ? SyncReach::Since
                                                          : SyncReach::Any;
        QV_TRY(in_step, chunk_digest_in_step(conn, reach));
        if (in_step) return tx;
        QV_CHECK(tx.rollback());
    }
}

std::string normalize_text(std::string_view text) {
    // ASCII text (most of it) in one pass: lowercased, each run of whitespace
    // one blank, none at either end, as the words below give.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string ascii;
        ascii.reserve(text.size());
        bool blank = false;
        for (char c : text) {
            if (c == ' ' || (c >= '\t' && c <= '\r')) {
                blank = !ascii.empty();
                continue;
            }
            if (blank) ascii += ' ';
            blank = false;
            ascii += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        return ascii;
    }
    std::string out;
    for (const auto& word : text::split_whitespace(text::to_lower(text))) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

Result<std::optional<std::string>> chunk_text(sqlite::Connection& conn, std::string_view id) {
    return rows::first_value<std::string>(conn, kSelectChunkText, id);
}

}  // namespace qv::store
