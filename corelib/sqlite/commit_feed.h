// The commit feed: a working file beside a database ("<db>-feed", like the
// "-wal") in which every commit made through this system's VFS
// (wal_batch_vfs.h) is recorded as the step from one committed state to the
// next, with a description of what the commit changed when its writer
// staged one. Copies kept in memory (the keyword index, the shared graph)
// follow another process's commits from it instead of reading the store.
//
// A committed state is named exactly by the write-ahead-log index header
// SQLite publishes for it (StateId): every commit and every restart of the
// log publishes a new header, and equal headers are equal contents. The VFS
// sees a writer publish one (the header's second copy is written, then the
// barrier, then the first copy), and appends the record there, while the
// write lock is held and before any reader can see the new state: records
// are in commit order, and a reader that sees a state finds its record.
// It sees a reader's state as the header in place when the reader's read
// mark lock succeeds (SQLite checks after that lock that the header did not
// move, and takes the lock again when it did).
//
// The feed is no part of the file format, and nothing depends on it being
// there: a commit not recorded (another program's write, a crash between
// the commit and the append, a feed removed, truncated or replaced) leaves
// a gap in the chain of states, and whoever asks across the gap gets no
// chain and reads the store as it would without a feed.
//
// The feed is a working file (util/working_file.h): made with the
// database's permissions, it holds the memory's texts. Whatever else lies
// at its name (a link, a hard link, another memory named "<db>-feed", a
// FIFO, a file whose header was written over) is never written nor
// truncated: the feed is skipped, as when it is missing. The last
// connection removes it only while its name still holds this system's feed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/sqlite/sqlite.h"
#include "corelib/util/database_files.h"
#include "corelib/util/result.h"
#include "corelib/util/working_file.h"

namespace qv::sqlite {

// The name of a database's feed: its path followed by this.
inline constexpr std::string_view kFeedSuffix = files::kFeedSuffix;

// A committed state of a database in write-ahead-log mode: the 48 bytes of
// the log index header SQLite published for it.
struct StateId {
    std::array<unsigned char, 48> bytes{};
    bool operator==(const StateId&) const = default;
    // Whether the header names one state only: SQLite wrote it whole, and
    // the log it describes was begun by a writer (a header rebuilt over an
    // absent log is the same for different contents).
    bool exact() const;
    // The frames of the log this state covers (mxFrame).
    uint32_t frames() const;
    // Whether `other` is a state of the same log: the log was not begun
    // again between the two (a restart gives it new salts).
    bool same_log(const StateId& other) const;
};

// What a record tells of the step from its `before` state to its `after`.
enum class FeedKind : uint8_t {
    Restart = 0,      // the log began again: the same content
    Neutral = 1,      // a commit that changed nothing a kept copy holds
    Described = 2,    // a commit whose description is the payload
    Undescribed = 3,  // a commit (or a recovery) nobody described
};

struct FeedLink {
    StateId before;
    StateId after;
    FeedKind kind = FeedKind::Undescribed;
    std::shared_ptr<const std::string> payload;  // Described: the description; else empty
};

// The most a staged description may hold; a larger one is recorded as
// Undescribed (its followers read the store).
inline constexpr size_t kMaxFeedPayload = size_t{1} << 20;
// A feed grown past its bound begins a new generation with its last
// records, those within this many bytes of its end: a follower that far
// behind still finds its chain, one further behind reads the store.
inline constexpr size_t kFeedCarryBytes = size_t{1} << 20;

// Stages the description of the write transaction open on `conn` (its
// writes done, so the connection holds the write lock), to be recorded when
// its COMMIT publishes the new state. Call it right before the COMMIT of
// the outermost transaction. A staging the commit does not use (it failed,
// or rolled back) is dropped when the write lock is released. No-op for a
// connection not opened through this system's VFS. Error: none reported
// (the commit then records itself as Undescribed).
void stage_commit(Connection& conn, FeedKind kind, std::string payload);

// The state the read transaction open on `conn` reads (call it inside one
// that has read something). nullopt outside a read transaction, for a
// connection not opened through this system's VFS or not in log mode.
std::optional<StateId> snapshot_state(Connection& conn);

// The state in place when `conn` last let the write lock go: what its last
// commit published, or the new log's state when it started the log over
// after that commit (a checkpoint of its own: the same content, and a step
// the feed records), or the state a write transaction that wrote no page
// began from. Read it right after the commit; nullopt when `conn` never
// held the write lock, or found the index's header half written.
std::optional<StateId> committed_state(Connection& conn);

// The records that lead from `from` to `to` in the feed of `conn`'s
// database, in commit order; empty when the two are equal. nullopt when the
// feed cannot tell (no feed, a gap, a state that is not exact, more than
// `max_links` records). Reads only the records appended since the last ask
// in this process. Takes the feed reader's lock (a leaf).
std::optional<std::vector<FeedLink>> feed_chain(Connection& conn, const StateId& from, const StateId& to,
                                                size_t max_links = 65536);

// Where the feed of `conn`'s database ends, as this process has read it
// now: the commits recorded after this call are recorded after it.
struct FeedPlace {
    uint64_t generation = 0;
    size_t records = 0;
    bool operator==(const FeedPlace&) const = default;
};
// nullopt without a feed to read. Takes the feed reader's lock (a leaf).
std::optional<FeedPlace> feed_place(Connection& conn);

// feed_chain from a state that need not be exact (one read over a log not
// begun, which another content may show as well), read after `place` was
// taken: only the first record appended after `place` may lead on from it,
// so the commits followed are those made after the state was read. An
// exact `from` is followed as feed_chain follows it. nullopt where the feed
// cannot tell (a new generation of the feed since `place` among them).
std::optional<std::vector<FeedLink>> feed_chain_after(Connection& conn, const FeedPlace& place, const StateId& from,
                                                      const StateId& to, size_t max_links = 65536);

// Whether the feed tells that every commit from `from` to `to` was
// described or changed nothing a kept copy holds (no Undescribed record):
// none of them changed a row in place beyond what a description names.
// False where feed_chain gives no chain.
bool described_between(Connection& conn, const StateId& from, const StateId& to);

// A run of commits that change, in place, rows that no description names
// (a consolidation cycle's q-values, confidences and retirements), marked
// on the feed for as long as the run lives: copies that other processes
// build again after such a commit wait for the run's end, and build once
// rather than after each of its commits. The mark is a lock of the feed
// file's own, which the kernel drops when the run's descriptor closes or its
// process dies, so a run that was killed marks nothing. Without a feed that
// can be used the run marks nothing (its followers then build after each
// commit). Move-only; the run ends when the object goes.
class InPlaceRun {
public:
    InPlaceRun() = default;
    // Marks a run on the feed of `conn`'s database (made when missing).
    static InPlaceRun begin(Connection& conn);
    // Whether the run is marked.
    bool marked() const { return file_.is_open(); }
    void end() { file_.close(); }

private:
    files::WorkingFile file_;
};

// Whether a run is marked on the feed of `conn`'s database now, by any
// process (this one's runs included); false without a feed to read. Takes
// the feed reader's lock (a leaf).
bool in_place_run_going(Connection& conn);

// A test step (util/test_steps.h) reached as a commit is about to be
// recorded, the new state not yet visible: a process that dies there leaves
// a commit the feed never tells of.
inline constexpr std::string_view kStepFeedAppend = "commit feed append";

// What this process did with feeds so far (tests, benchmarks).
struct FeedCounts {
    uint64_t appended = 0;  // records this process appended
    uint64_t restarts = 0;  // new generations it began (a feed grown past its bound, or unreadable)
};
FeedCounts feed_counts();

}  // namespace qv::sqlite
