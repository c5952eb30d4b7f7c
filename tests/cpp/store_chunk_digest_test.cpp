// The chunk digest of a file store: read before the write lock, followed
// under it by the rows committed since, read again when the file's content
// changed under it. Each whole read reaches a step at which another connection
// must be able to take the write lock at once (busy timeout 0).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corelib/llm/extracted_memory.h"
#include "corelib/share/import.h"
#include "corelib/store/chunks.h"
#include "corelib/store/distilled.h"
#include "corelib/store/file_copies.h"
#include "corelib/store/store.h"
#include "corelib/util/test_steps.h"
#include "tests/cpp/decision_util.h"
#include "tests/cpp/plain_write.h"
#include "tests/cpp/support/temp_dir.h"
#include "tests/cpp/support/write_lock_scans.h"

namespace {

using namespace qv;
using namespace qv::testing_causal;
using qv::testing_rows::text_of;

// More than twice the rows a write reads in under the lock: what is left
// for a read ahead after such a write gave up is a long read too.
constexpr int kFillerChunks = 3000;

std::string note_of(const std::string& id) { return store::near_duplicate_note(id) + "\n"; }

// A file store of filler chunks, another connection of its own, and the
// digest hook that checks the write lock is free whenever the digest reads
// more than a few rows.
class DigestFixture {
public:
    // `for_prewarm`: opened as the long-lived openers do, the chunk-id
    // counter's raise left to the first writer.
    explicit DigestFixture(bool for_prewarm = false) : path_(dir_ / "memory.db") {
        qv::testing::trace_new_connections();
        auto s = for_prewarm ? store::CausalStore::open_for_prewarm(path_) : store::CausalStore::open(path_);
        EXPECT_TRUE(s.ok()) << s.error().to_string();
        store_.emplace(std::move(s).value());
        // Ids of decision chunks: the counter's raise counts them.
        exec(*store_, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {})"
                                  " INSERT INTO chunks (id, text, created_at) SELECT 'd' || i,"
                                  " 'filler chunk number ' || i || ' of the fixture', 1 FROM n",
                                  kFillerChunks));
        auto other = store::open_connection(path_);
        EXPECT_TRUE(other.ok());
        other_ = std::move(other).value();
        EXPECT_TRUE(other_.busy_timeout(0).ok());
        steps::set_hook_for_tests([this](std::string_view step) {
            if (step != store::kStepDigestLongRead) return;
            ++reads_;
            const bool begun = other_.exec("BEGIN IMMEDIATE").ok();
            if (!begun) ++reads_under_lock_;
            if (begun) {
                if (during_read_) during_read_(other_, reads_);
                EXPECT_TRUE(other_.exec("COMMIT").ok());
            }
            if (after_read_) after_read_(reads_);
        });
    }
    ~DigestFixture() { steps::set_hook_for_tests(nullptr); }

    const store::CausalStore& store() const { return *store_; }
    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    sqlite::Connection& other() { return other_; }
    int reads() const { return reads_; }
    int reads_under_lock() const { return reads_under_lock_; }

    // Run inside the other connection's write transaction during a whole
    // read (given the number of that read), and after it.
    std::function<void(sqlite::Connection&, int)> during_read_;
    std::function<void(int)> after_read_;

private:
    qv::testing::TempDir dir_{"qv-digest-"};
    std::filesystem::path path_;
    std::optional<store::CausalStore> store_;
    sqlite::Connection other_;
    int reads_ = 0;
    int reads_under_lock_ = 0;
};

void insert_chunk(sqlite::Connection& conn, const std::string& id, const std::string& text,
                  const std::optional<std::string>& code = std::nullopt) {
    auto st = conn.prepare("INSERT INTO chunks (id, text, created_at, sparse_code) VALUES (?1, ?2, 1, ?3)");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind_all(id, text, code).ok());
    ASSERT_TRUE(st->execute().ok());
}

// A copy of the store's file whose first chunk is `id` holding `text`; the
// other rows, the highest included, as they are.
std::filesystem::path replacement_with_first_chunk(DigestFixture& f, const std::string& id, const std::string& text) {
    const auto copy = f.dir() / "replacement.db";
    EXPECT_TRUE(store::install_copy(f.path(), copy).ok());
    auto conn = store::open_plain_connection(copy);
    EXPECT_TRUE(conn.ok());
    auto st = conn->prepare("UPDATE chunks SET id = ?1, text = ?2 WHERE rowid = (SELECT min(rowid) FROM chunks)");
    EXPECT_TRUE(st.ok() && st->bind_all(id, text).ok() && st->execute().ok());
    return copy;
}

struct DigestCase {
    const char* name;
    // Before the write under test (a first write may have read the digest).
    std::function<void(DigestFixture&)> before;
    std::function<void(DigestFixture&)> arm;  // sets the hook's actions
    std::string decision;                     // the text the write under test records
    std::string reused_id;                    // the chunk it must reuse; empty: a new one
    std::string noted_id;                     // the near-duplicate it must note; empty: none
    int reads;                                // whole reads of the digest by the end
};

void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }

const std::string kLate = "a decision another process committed during the read";
const std::string kMoved = "a decision only the replacement content holds";
const std::string kBulk = "a decision among the many another process wrote";
const std::string kNearText = "the digest notes this near duplicate text";

void first_write(DigestFixture& f) { record(f.store(), decision("the first decision of the process", "its outcome")); }

std::string flipped_code(const std::string& text) {
    store::SparseCode code = store::sparse_code(text);
    code.low ^= 1;
    return store::to_string(code);
}

const DigestCase kCases[] = {
    {"FirstWriteOfAProcess", nullptr, nullptr, "a decision of a fresh process", "", "", 1},
    {"RowCommittedDuringTheRead", nullptr,
     [](DigestFixture& f) {
         f.during_read_ = [](sqlite::Connection& other, int) { insert_chunk(other, "c-late", kLate); };
     },
     kLate, "c-late", "", 1},
    {"NearDuplicateCommittedDuringTheRead", nullptr,
     [](DigestFixture& f) {
         f.during_read_ = [](sqlite::Connection& other, int) {
             insert_chunk(other, "c-near", "another text, twenty characters or more", flipped_code(kNearText));
         };
     },
     kNearText, "", "c-near", 1},
    // The replacement keeps the highest row: only the schema cookie, which
    // every online backup raises, tells the contents apart.
    {"FileReplacedDuringTheRead", nullptr,
     [](DigestFixture& f) {
         const auto copy = replacement_with_first_chunk(f, "c-moved", kMoved);
         f.after_read_ = [&f, copy](int read) {
             if (read == 1) {
                 EXPECT_TRUE(store::install_copy(copy, f.path()).ok());
             }
         };
     },
     kMoved, "c-moved", "", 2},
    {"FileReplacedBetweenWrites", first_write,
     [](DigestFixture& f) {
         EXPECT_TRUE(store::install_copy(replacement_with_first_chunk(f, "c-moved", kMoved), f.path()).ok());
     },
     kMoved, "c-moved", "", 2},
    // The rolled-back row was the digest's highest: it is read again, and
    // the text of the row that is gone is stored anew.
    {"WriteRolledBack", first_write,
     [](DigestFixture& f) {
         auto pc = f.store().conn();
         ASSERT_TRUE(pc.ok());
         auto tx = sqlite::Transaction::begin(**pc, sqlite::Transaction::Kind::Immediate);
         ASSERT_TRUE(tx.ok());
         // The second write reads the first into the digest.
         ASSERT_TRUE(store::upsert_chunk(**pc, "a ghost of a rolled back write", 5, "c").ok());
         ASSERT_TRUE(store::upsert_chunk(**pc, "a second rolled back text", 5, "c").ok());
         ASSERT_TRUE(tx->rollback().ok());
     },
     "a ghost of a rolled back write", "", "", 2},
    {"ManyRowsFromElsewhere", first_write,
     [](DigestFixture& f) {
         ASSERT_TRUE(f.other()
                         .exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
                               " INSERT INTO chunks (id, text, created_at) SELECT 'b' || i, 'bulk ' || i, 1 FROM n")
                         .ok());
         insert_chunk(f.other(), "c-bulk", kBulk);
     },
     kBulk, "c-bulk", "", 2},
    // A few rows are read in under the lock: no whole read.
    {"FewRowsFromElsewhere", first_write, [](DigestFixture& f) { insert_chunk(f.other(), "c-bulk", kBulk); }, kBulk,
     "c-bulk", "", 1},
};

class ChunkDigest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(ChunkDigest, ReadBeforeTheWriteLockAndFollowedUnderIt) {
    const DigestCase& c = GetParam();
    DigestFixture f;
    if (c.before) c.before(f);
    if (c.arm) c.arm(f);
    ::testing::internal::CaptureStderr();
    const auto written = record(f.store(), decision(c.decision, "what came of it"));
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(f.reads(), c.reads);
    EXPECT_EQ(f.reads_under_lock(), 0) << "a whole read of the digest held the write lock";
    if (c.reused_id.empty()) {
        EXPECT_EQ(text_of(f.store(), fmt::format("SELECT text FROM chunks WHERE id = '{}'", written.decision_id)),
                  c.decision);
        EXPECT_EQ(scalar(f.store(), fmt::format("SELECT COUNT(*) FROM chunks WHERE text = '{}'", c.decision)), 1);
    } else {
        EXPECT_EQ(written.decision_id, c.reused_id);
    }
    if (!c.noted_id.empty()) {
        EXPECT_NE(err.find(note_of(c.noted_id)), std::string::npos) << err;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChunkDigest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Threads of one process writing at once on a fresh digest share its one
// whole read, taken before any of them holds the write lock, and reuse each
// other's chunks.
TEST(ChunkDigestThreads, ShareOneReadBeforeTheLock) {
    DigestFixture f;
    constexpr int kThreads = 4;
    constexpr int kDecisions = 12;
    std::vector<std::thread> threads;
    ::testing::internal::CaptureStderr();  // the outcomes are near duplicates of each other
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&f, t] {
            for (int i = 0; i < kDecisions; ++i) {
                const int n = (i + t * 5) % kDecisions;  // each thread in its own order
                record(f.store(), decision(fmt::format("shared decision number {}", n),
                                           fmt::format("outcome {} seen by thread {}", n, t)));
            }
        });
    }
    for (auto& th : threads) th.join();
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.reads(), 1);
    EXPECT_EQ(f.reads_under_lock(), 0);
    EXPECT_EQ(scalar(f.store(), "SELECT COUNT(DISTINCT text) FROM chunks WHERE text LIKE 'shared decision number %'"),
              kDecisions);
    EXPECT_EQ(scalar(f.store(), "SELECT COUNT(*) FROM chunks WHERE text LIKE 'shared decision number %'"), kDecisions);
    EXPECT_EQ(rows(f.store(), "causal_edges"), kThreads * kDecisions);
}

// Writers elsewhere that commit many chunks during each read ahead of the
// lock: the write catches up before the lock until a read finds few rows
// new, reads none of them under it, and lands on the rows they wrote.
TEST(ChunkDigestRounds, CatchUpBeforeTheLockUntilLittleIsLeft) {
    DigestFixture f;
    f.during_read_ = [](sqlite::Connection& other, int read) {
        if (read > 3) return;
        ASSERT_TRUE(
            other
                .exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
                                  " INSERT INTO chunks (id, text, created_at)"
                                  " SELECT 'b{}-' || i, 'bulk {} ' || i, 1 FROM n",
                                  read, read))
                .ok());
        if (read == 3) insert_chunk(other, "c-bulk", kBulk);
    };
    const auto written = record(f.store(), decision(kBulk, "what came of it"));
    EXPECT_EQ(written.decision_id, "c-bulk");
    EXPECT_EQ(f.reads(), 4);
    EXPECT_EQ(f.reads_under_lock(), 0);
}

// A write inside its caller's own transaction takes the digest as that
// transaction reads the file: a replaced content is read again there.
TEST(ChunkDigestInsideATransaction, ReplacedFileIsReadAgain) {
    DigestFixture f;
    first_write(f);
    ASSERT_TRUE(store::install_copy(replacement_with_first_chunk(f, "c-moved", kMoved), f.path()).ok());
    auto pc = f.store().conn();
    ASSERT_TRUE(pc.ok());
    auto tx = sqlite::Transaction::begin(**pc, sqlite::Transaction::Kind::Immediate);
    ASSERT_TRUE(tx.ok());
    auto written = store::record_decision_full(**pc, decision(kMoved, "what came of it"));
    ASSERT_TRUE(written.ok()) << written.error().to_string();
    ASSERT_TRUE(tx->commit().ok());
    EXPECT_EQ(written->decision_id, "c-moved");
}

// The chunk-id counter's raise that an open left to the first writer
// counts every chunk id: it runs before the digest's read, ahead of the lock.
TEST(ChunkDigestCounter, RaisedBeforeTheWriteLock) {
    store::CHUNK_ID_COUNTER.store(0);
    DigestFixture f(true);
    uint64_t counter_at_read = 0;
    f.after_read_ = [&](int) { counter_at_read = store::CHUNK_ID_COUNTER.load(); };
    record(f.store(), decision("a decision of a fresh process", "what came of it"));
    EXPECT_EQ(f.reads(), 1);
    EXPECT_EQ(f.reads_under_lock(), 0);
    EXPECT_GE(counter_at_read, static_cast<uint64_t>(kFillerChunks) + 1);
}

// An import matches its records to stored chunks through the digest: read
// before its first batch takes the write lock.
TEST(ChunkDigestImport, ReadBeforeTheFirstBatch) {
    DigestFixture f;
    const std::string text = std::string(R"({"id":"a","text":"filler chunk number 7 of the fixture","type":"chunk"})") +
                             "\n" + R"({"id":"b","text":"an imported outcome","type":"chunk"})" + "\n" +
                             R"({"event_time":1,"from_id":"a","relation":"caused","to_id":"b","type":"edge"})" + "\n";
    auto first = cli::commands::io::import_records(f.store(), text, {});
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    EXPECT_EQ(first->imported, 1u);
    auto again = cli::commands::io::import_records(f.store(), text, {});
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(again->skipped_duplicate, 1u);
    EXPECT_EQ(f.reads(), 1);
    EXPECT_EQ(f.reads_under_lock(), 0);
}

// The write paths that look chunks up by text, on a store of many chunks:
// no statement steps through the table while the write lock is held.
struct WritePath {
    const char* name;
    std::function<void(DigestFixture&)> before;  // unwatched
    std::function<void(DigestFixture&)> write;   // watched
};

llm::ExtractedMemory lesson(std::string text) {
    llm::ExtractedMemory m;
    m.kind = llm::MemoryKind::Lesson;
    m.text = std::move(text);
    m.date = "2024-05-01";
    return m;
}

const std::string kShareText =
    std::string(R"({"id":"a","text":"filler chunk number 7 of the fixture","type":"chunk"})") + "\n" +
    R"({"id":"b","text":"an imported outcome","type":"chunk"})" + "\n" +
    R"({"event_time":1,"from_id":"a","relation":"caused","to_id":"b","type":"edge"})" + "\n";

const WritePath kWritePaths[] = {
    {"FirstDecision", nullptr,
     [](DigestFixture& f) { record(f.store(), decision("a decision of a fresh process", "what came of it")); }},
    {"DecisionStampedNow", nullptr,
     [](DigestFixture& f) {
         auto r = store::record_decision_now(f.store(), decision("a decision stamped now", "its outcome"), {});
         EXPECT_TRUE(r.ok());
     }},
    // The earlier outcomes of the decision are looked up to retire the negative ones.
    {"PositiveOutcomeOfARecordedDecision",
     [](DigestFixture& f) { record(f.store(), decision("pin the version", "the build failed", "negative")); },
     [](DigestFixture& f) {
         const auto r = record(f.store(), decision("pin the version", "the build is green", "positive"));
         EXPECT_EQ(r.retired_edge_ids.size(), 1u);
     }},
    {"Import", nullptr,
     [](DigestFixture& f) {
         auto r = cli::commands::io::import_records(f.store(), kShareText, {});
         EXPECT_TRUE(r.ok() && r->imported == 1);
     }},
    // The second is a duplicate of the first.
    {"DistilledLessonTwice", nullptr,
     [](DigestFixture& f) {
         auto first = store::record_distilled(f.store(), lesson("keep the retries bounded"));
         ASSERT_TRUE(first.ok()) << first.error().to_string();
         auto second = store::record_distilled(f.store(), lesson("keep the retries bounded"));
         ASSERT_TRUE(second.ok()) << second.error().to_string();
         EXPECT_TRUE(second->duplicate);
         EXPECT_EQ(second->chunk_id, first->chunk_id);
     }},
};

void PrintTo(const WritePath& w, std::ostream* os) { *os << w.name; }

class WriteLockReads : public ::testing::TestWithParam<WritePath> {};

TEST_P(WriteLockReads, NoScanOfTheChunksUnderTheLock) {
    const WritePath& w = GetParam();
    DigestFixture f;
    if (w.before) w.before(f);
    ::testing::internal::CaptureStderr();
    {
        // Well under one step a chunk: any statement that visits them all.
        const qv::testing::WriteLockScans scans(kFillerChunks);
        w.write(f);
        EXPECT_EQ(scans.statements(), std::vector<std::string>{});
    }
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.reads_under_lock(), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, WriteLockReads, ::testing::ValuesIn(kWritePaths),
                         [](const auto& info) { return std::string(info.param.name); });

// Pinned work (a distill run, an import), whose every write checks the
// content under the write lock, takes that lock as any writer does: a bulk
// write elsewhere during its read ahead is caught up before the lock, in a
// second round, never under it.
struct PinnedWrite {
    const char* name;
    std::function<void(const store::CausalStore&)> write;
};

void PrintTo(const PinnedWrite& w, std::ostream* os) { *os << w.name; }

const PinnedWrite kPinnedWrites[] = {
    {"Distilled",
     [](const store::CausalStore& s) {
         auto r = store::record_distilled(s, lesson("keep the retries bounded"));
         EXPECT_TRUE(r.ok()) << r.error().to_string();
     }},
    {"Import",
     [](const store::CausalStore& s) {
         auto r = cli::commands::io::import_records(s, kShareText, {});
         EXPECT_TRUE(r.ok() && r->imported == 1);
     }},
};

class PinnedWriteRounds : public ::testing::TestWithParam<PinnedWrite> {};

TEST_P(PinnedWriteRounds, ABulkWriteDuringTheReadAheadIsReadBeforeTheLock) {
    DigestFixture f;
    f.during_read_ = [](sqlite::Connection& other, int read) {
        if (read != 1) return;
        ASSERT_TRUE(other
                        .exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
                              " INSERT INTO chunks (id, text, created_at) SELECT 'b' || i, 'bulk ' || i, 1 FROM n")
                        .ok());
    };
    auto pinned = f.store().pin_content("the test");
    ASSERT_TRUE(pinned.ok()) << pinned.error().to_string();
    GetParam().write(*pinned);
    EXPECT_EQ(f.reads(), 2);
    EXPECT_EQ(f.reads_under_lock(), 0) << "a whole read of the digest held the write lock";
}

INSTANTIATE_TEST_SUITE_P(Paths, PinnedWriteRounds, ::testing::ValuesIn(kPinnedWrites),
                         [](const auto& info) { return std::string(info.param.name); });

// Another program edits the chunk table in place, outside this system's
// commit feed; a warm process's next decision then matches its texts to the
// stored ones as a process that opens the file afterwards does: the same
// chunk reused or a new one made, and the same near duplicates noted.
struct EditInPlace {
    const char* name;
    std::string sql;       // run by the other program
    std::string decision;  // the text then recorded
};

void PrintTo(const EditInPlace& c, std::ostream* os) { *os << c.name; }

const std::string kFirst = "the first decision of the process";
const std::string kRewritten = "a decision another program rewrote in place";
const std::string kSecond = "a second decision of the process";
const std::string kLong = fmt::format("{:-<6000}", "a pasted log of a decision ");

const EditInPlace kEditsInPlace[] = {
    // The old text is no chunk's any more: a new chunk holds it.
    {"OldTextOfAnEditedChunk", "UPDATE chunks SET text = '" + kRewritten + "' WHERE text = '" + kFirst + "'", kFirst},
    // The new text is the edited chunk's: it is reused.
    {"NewTextOfAnEditedChunk", "UPDATE chunks SET text = '" + kRewritten + "' WHERE text = '" + kFirst + "'",
     kRewritten},
    // A stored signature rewritten next to the new text's: noted.
    {"SignatureRewritten", "UPDATE chunks SET sparse_code = '" + flipped_code(kNearText) + "' WHERE id = 'd7'",
     kNearText},
    // A stored signature removed: no longer compared (the text differs from
    // the stored one by a mark that makes no token).
    {"SignatureDropped", "UPDATE chunks SET sparse_code = NULL WHERE text = '" + kSecond + "'", kSecond + "!"},
    {"ChunkRowDeleted", "DELETE FROM chunks WHERE text = '" + kFirst + "'", kFirst},
    // A text that spills onto overflow pages of its own.
    {"TextMadeLong", "UPDATE chunks SET text = '" + kLong + "' WHERE text = '" + kFirst + "'", kLong},
};

class ChunkDigestEditedInPlace : public ::testing::TestWithParam<EditInPlace> {};

TEST_P(ChunkDigestEditedInPlace, AWriteMatchesTextsAsAFreshProcessDoes) {
    const EditInPlace& c = GetParam();
    // What a write finds, and what it notes on standard error.
    struct Found {
        bool reused = false;
        std::string id;  // the reused chunk's
        std::string notes;
    };
    auto write = [&](const store::CausalStore& s) {
        const auto before = scalar(s, "SELECT COALESCE(MAX(rowid), 0) FROM chunks");
        ::testing::internal::CaptureStderr();
        const auto written = record(s, decision(c.decision, "what came of it"));
        Found found;
        found.notes = ::testing::internal::GetCapturedStderr();
        found.reused =
            scalar(s, fmt::format("SELECT rowid FROM chunks WHERE id = '{}'", written.decision_id)) <= before;
        if (found.reused) found.id = written.decision_id;
        return found;
    };
    DigestFixture f;
    first_write(f);
    // The warm process's digest holds the table as it was.
    record(f.store(), decision(kSecond, "its outcome"));
    testing_rows::write_as_another_program(f.path(), c.sql);

    const auto copy = f.dir() / "fresh.db";
    ASSERT_TRUE(store::install_copy(f.path(), copy).ok());
    auto fresh = store::CausalStore::open(copy);
    ASSERT_TRUE(fresh.ok()) << fresh.error().to_string();
    const Found want = write(*fresh);
    const Found got = write(f.store());
    EXPECT_EQ(got.reused, want.reused);
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.notes, want.notes);
    EXPECT_EQ(f.reads_under_lock(), 0) << "a whole read of the digest held the write lock";
}

INSTANTIATE_TEST_SUITE_P(Edits, ChunkDigestEditedInPlace, ::testing::ValuesIn(kEditsInPlace),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
