#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "corelib/consolidate/config.h"
#include "corelib/consolidate/cycle.h"
#include "corelib/distill/record.h"
#include "corelib/embed/embed.h"
#include "corelib/hippocampus/load.h"
#include "corelib/maintenance/embed_backfill.h"
#include "corelib/maintenance/judge.h"
#include "corelib/maintenance/link.h"
#include "corelib/maintenance/polarity.h"
#include "corelib/maintenance/refute.h"
#include "corelib/maintenance/resolve_updates.h"
#include "corelib/memory/memory.h"
#include "corelib/share/import.h"
#include "corelib/store/content_guard.h"
#include "corelib/store/cooccurrence.h"
#include "corelib/store/edges.h"
#include "corelib/store/file_copies.h"
#include "tests/cpp/graph_rows_util.h"
#include "tests/cpp/support/fake_server.h"
#include "tests/cpp/support/scoped_env.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

using namespace qv;
using namespace qv::testing_graph;
using store::CausalStore;
namespace fs = std::filesystem;

constexpr int64_t kNow = 1'800'000'000;

CausalStore open_file(const fs::path& path) {
    auto s = CausalStore::open(path);
    if (!s.ok()) ADD_FAILURE() << s.error().to_string();
    return std::move(s).value();
}

template <class T>
Status status_of(const Result<T>& r) {
    return r.ok() ? Status::Ok() : Status(r.error());
}

store::ContentId content_of(const CausalStore& s) {
    auto id = store::read_content_id(s);
    if (!id.ok()) ADD_FAILURE() << id.error().to_string();
    return id.ok() ? *id : store::ContentId{};
}

// Every row of every table of the file, with the schema: equal texts are
// equal contents.
std::string dump(const fs::path& path) {
    auto conn = store::open_plain_connection(path);
    if (!conn.ok()) return "<" + conn.error().to_string() + ">";
    std::string out;
    std::vector<std::string> tables;
    {
        auto st = conn->prepare("SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY name");
        while (st.ok() && st->step().value_or(false)) {
            tables.push_back(st->column_text(0));
            out += st->column_text(1) + "\n";
        }
    }
    for (const auto& t : tables) {
        auto st = conn->prepare(fmt::format("SELECT * FROM \"{}\" ORDER BY rowid", t));
        if (!st.ok()) continue;  // a table without rowid has none of these tables' rows
        while (st->step().value_or(false)) {
            out += t + ":";
            for (int c = 0; c < sqlite3_column_count(st->raw()); ++c) {
                out += "|" + (st->is_null(c) ? std::string("NULL") : st->column_text(c));
            }
            out += "\n";
        }
    }
    return out;
}

// The first content of a file: decisions recorded twice with other outcomes,
// edges without polarity, a failure followed within a minute by its fix.
void first_content(const CausalStore& s) {
    add_chunk(s, "d1", "deploy the parser_module fix", kNow - 100);
    add_chunk(s, "o1", "build failed: error in parser_module", kNow - 100);
    add_chunk(s, "o2", "deploy went fine", kNow - 90);
    add_chunk(s, "d2", "fix parser_module error handling", kNow - 60);
    add_chunk(s, "o3", "tests pass", kNow - 60);
    add_edge(s, "d1", "o1", "caused", 0.7, kNow - 100);
    add_edge(s, "d1", "o2", "caused", 0.7, kNow - 90);
    add_edge(s, "d2", "o3", "caused", 0.7, kNow - 60);
    add_edge(s, "d1", "o1", "caused", 0.6, kNow - 100);  // a duplicate of edge 1
}

// What the replacement installs: the same ids naming other texts, so a late
// write by id would land on them; old enough to decay, with a duplicate, so
// that a cycle reading it would write.
fs::path second_content(const qv::testing::TempDir& dir) {
    const fs::path path = dir / "second.db";
    constexpr int64_t kOld = kNow - 10 * 86400;
    {
        CausalStore s = open_file(path);
        add_chunk(s, "d1", "use the staging cluster", kOld);
        add_chunk(s, "o1", "staging held", kOld);
        add_chunk(s, "d2", "pin the compiler", kOld);
        add_chunk(s, "o3", "builds reproducible", kOld);
        add_edge(s, "d1", "o1", "caused", 0.9, kOld);
        add_edge(s, "d2", "o3", "caused", 0.9, kOld);
        add_edge(s, "d1", "o3", "enabled", 0.9, kOld);
        add_edge(s, "d2", "o1", "enabled", 0.9, kOld);
        add_edge(s, "d1", "o1", "caused", 0.8, kOld);
    }  // the last connection to close folds the log into the file
    return path;
}

// A store of the first content and the file a replacement would install.
struct Replaceable {
    qv::testing::TempDir dir{"qv-guard-"};
    fs::path live = dir / "live.db";
    CausalStore store = open_file(live);
    fs::path second = second_content(dir);
    std::string second_dump = dump(second);

    Replaceable() { first_content(store); }
    // What a checkout or `sleep --restore` does to the live file.
    void replace() const { ASSERT_TRUE(store::install_copy(second, live).ok()); }
    // The live file holds the installed content, row for row.
    void expect_untouched() const { EXPECT_EQ(dump(live), second_dump); }
};

void expect_replaced(const Status& st, std::string_view what) {
    ASSERT_FALSE(st.ok()) << "the write landed";
    EXPECT_EQ(st.error().kind, ErrorKind::Replaced);
    EXPECT_EQ(st.error().to_string(), fmt::format(fmt::runtime(store::kContentReplaced), what));
}

TEST(ContentGuard, OnlyAReplacementMovesTheContentAsEveryConnectionSeesIt) {
    Replaceable r;
    const store::ContentId before = content_of(r.store);
    // Writes, and the ladder of a later open, leave it.
    ASSERT_TRUE(store::invalidate_edge(r.store, 4).ok());
    { CausalStore again = open_file(r.live); }
    EXPECT_EQ(content_of(r.store), before);
    r.replace();
    const store::ContentId after = content_of(r.store);
    EXPECT_GT(after.schema_version, before.schema_version);
    r.replace();
    EXPECT_GT(content_of(r.store).schema_version, after.schema_version);
}

TEST(ContentGuard, AGuardedWriteAfterAReplacementIsRefusedAndWritesNothing) {
    Replaceable r;
    auto pinned = r.store.pin_content("the test");
    ASSERT_TRUE(pinned.ok());
    // Before the replacement the pinned handle writes; a second pin keeps
    // the first.
    ASSERT_TRUE(store::invalidate_edge(*pinned, 4).ok());
    auto again = pinned->pin_content("other work");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->content_pin(), pinned->content_pin());

    r.replace();
    for (const auto& write : std::vector<std::function<Status()>>{
             [&] { return status_of(store::invalidate_edge(*pinned, 1)); },
             [&] {
                 return store::write_guarded(*pinned, [](sqlite::Connection& conn) {
                     return conn.exec("UPDATE causal_edges SET confidence = 0");
                 });
             },
             [&]() -> Status {
                 auto pc = pinned->conn();
                 if (!pc.ok()) return pc.error();
                 auto txn = store::begin_guarded_write(*pinned, pc->conn());
                 if (!txn.ok()) return txn.error();
                 return Status::Ok();
             },
         }) {
        expect_replaced(write(), "the test");
    }
    r.expect_untouched();
    // A handle without a pin writes as before.
    EXPECT_TRUE(store::invalidate_edge(r.store, 1).ok());
}

TEST(ContentGuard, AWorksOwnSchemaChangeMovesItsPinAndStopsOtherWork) {
    Replaceable r;
    auto mine = r.store.pin_content("mine");
    auto other = r.store.pin_content("other");
    ASSERT_TRUE(mine.ok() && other.ok());
    ASSERT_TRUE(store::change_schema_guarded(*mine, [](sqlite::Connection& conn) {
                    return conn.exec("CREATE TABLE scratch (x)");
                }).ok());
    EXPECT_TRUE(store::invalidate_edge(*mine, 1).ok());
    expect_replaced(status_of(store::invalidate_edge(*other, 2)), "other");
}

TEST(ContentGuard, QueuedAccessCountsLandOnlyOnTheContentTheyWereReadFrom) {
    Replaceable r;
    const int64_t ids[] = {1, 2};
    r.store.queue_access(content_of(r.store), ids);
    r.replace();
    { auto pc = r.store.conn(); }  // the checkout that would count them
    EXPECT_EQ(r.store.pending_access_count(), 0u);
    r.expect_untouched();

    // Read from the new content: counted.
    const store::ContentId now = content_of(r.store);
    r.store.queue_access(now, ids);
    { auto pc = r.store.conn(); }
    EXPECT_EQ(count_rows(r.store, "SELECT SUM(access_count) FROM causal_edges"), 2);

    // Ids of an older content never join those of a newer one, and a newer
    // one takes the place of an older.
    const store::ContentId older{now.schema_version - 1};
    r.store.queue_access(now, int64_t{1});
    r.store.queue_access(older, int64_t{2});
    EXPECT_EQ(r.store.pending_access_count(), 1u);
    r.store.queue_access(older, int64_t{3});
    r.store.queue_access(store::ContentId{now.schema_version + 1}, ids);
    EXPECT_EQ(r.store.pending_access_count(), 2u);
}

TEST(ContentGuard, CooccurrencePairsLandOnlyOnTheContentTheirGraphWasBuiltFrom) {
    Replaceable r;
    const std::vector<std::pair<std::string, std::string>> pairs = {{"d1", "o1"}, {"d2", "o3"}};
    const store::ContentId read_under = content_of(r.store);
    r.replace();
    const auto flushed = store::flush_cooccurrence(r.store, pairs, read_under);
    EXPECT_TRUE(flushed.replaced);
    EXPECT_EQ(flushed.written, 0u);

    // A Memory's buffer, queued from the graph of the first content.
    auto m = memory::Memory::create(r.store, "core");
    m->queue_cooccurrence({"d1", "o1", "d2"}, read_under);
    m->flush_cooccurrence();
    r.expect_untouched();

    // From the new content: written.
    EXPECT_EQ(store::flush_cooccurrence(r.store, pairs, content_of(r.store)).written, 2u);
}

// The progress stream of a cycle, which replaces the file once a line it
// waits for is written: a replacement at a known point of the cycle.
class ReplaceAfter : public std::stringbuf {
public:
    ReplaceAfter(std::string line, std::function<void()> replace)
        : line_(std::move(line)), replace_(std::move(replace)) {}

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const auto put = std::stringbuf::xsputn(s, n);
        if (!done_ && str().find(line_) != std::string::npos) {
            done_ = true;
            replace_();
        }
        return put;
    }

private:
    std::string line_;
    std::function<void()> replace_;
    bool done_ = false;
};

TEST(ContentGuard, ACycleMeetingAReplacementStopsWithTheErrorAndWritesNothingMore) {
    qv::testing::IsolatedSettings settings;  // no model
    // After each stage that reads before the first write.
    for (const char* stage : {"stage 0 done", "stage 1 done", "stage 1.7 done", "stage 2a done"}) {
        SCOPED_TRACE(stage);
        Replaceable r;
        ReplaceAfter buf(stage, [&] { r.replace(); });
        std::ostream progress(&buf);
        auto report = consolidate::stages::run_cycle(r.store, consolidate::ConsolidationConfig::sleep(false), false,
                                                     kNow, progress);
        ASSERT_FALSE(report.ok());
        expect_replaced(status_of(report), "sleep");
        r.expect_untouched();
    }
}

// One maintenance command's read, then (after `replace`) its write, on a
// store pinned for it as its command opens it.
struct Command {
    const char* what;
    std::function<Status(const CausalStore& pinned, const std::function<void()>& replace)> run;
};

TEST(ContentGuard, AReplacedContentStopsEveryMaintenanceCommandBeforeItWrites) {
    qv::testing::IsolatedSettings settings;
    qv::testing::FakeServer fake(4, R"({"supersedes": true, "reasoning": "newer"})");
    const llm::LlmSettings model{fake.base_url(), "k", "m"};
    const embed::Embedder embedder = embed::build_http_client({fake.base_url(), "k", "e"});
    using namespace qv::cli::commands;
    const std::vector<Command> commands = {
        {"link",
         [](const CausalStore& s, const auto& replace) -> Status {
             QV_TRY(rows, link_edge_rows(s));
             replace();
             return status_of(link_edges(s, rows, kNow));
         }},
        {"refute",
         [](const CausalStore& s, const auto& replace) -> Status {
             QV_TRY(graph, hippocampus::load_graph_from_store(s));
             const auto graded = grade_active_edges(graph);
             replace();
             return status_of(store_grades(s, graph, graded));
         }},
        {"polarity",
         [](const CausalStore& s, const auto& replace) -> Status {
             QV_TRY(edges, edges_missing_polarity(s, 10));
             replace();
             return set_outcome_polarity(s, edges.at(0).edge_id, "negative");
         }},
        {"resolve-updates",
         [&](const CausalStore& s, const auto& replace) -> Status {
             QV_TRY(pairs, supersession_candidates(s, 10));
             ResolveReport report{[&](const store::SupersededPair&) { replace(); }, [](const PairResolution&) {}};
             return status_of(resolve_pairs(s, &model, pairs, true, report));
         }},
        {"judge",
         [](const CausalStore& s, const auto& replace) -> Status {
             QV_TRY(edges, strongest_edges(s, 20));
             replace();
             return status_of(write_edge_judgment(s, edges.at(0).edge_id, 0.2, "llm_inferred"));
         }},
        {"embed",
         [&](const CausalStore& s, const auto& replace) -> Status {
             QV_TRY(items, items_without_embedding(s, BackfillKind::Edges, std::nullopt));
             replace();
             return status_of(backfill_item(s, BackfillKind::Edges, embedder, items.at(0)));
         }},
        {"distill",
         [](const CausalStore& s, const auto& replace) -> Status {
             replace();
             const std::vector<llm::ExtractedMemory> items = {{llm::MemoryKind::Lesson, "retry with backoff"}};
             std::ostringstream err;
             return status_of(record_distilled(s, items, std::nullopt, err));
         }},
        {"import",
         [](const CausalStore& s, const auto& replace) -> Status {
             replace();
             return status_of(io::import_records(s,
                                                 R"({"id":"a","text":"imported decision","type":"chunk"})"
                                                 "\n"
                                                 R"({"id":"b","text":"imported outcome","type":"chunk"})"
                                                 "\n",
                                                 {}));
         }},
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(c.what);
        Replaceable r;
        auto pinned = r.store.pin_content(c.what);
        ASSERT_TRUE(pinned.ok());
        bool replaced = false;
        expect_replaced(c.run(*pinned,
                              [&] {
                                  if (!replaced) r.replace();
                                  replaced = true;
                              }),
                        c.what);
        EXPECT_TRUE(replaced);
        r.expect_untouched();
    }
}

}  // namespace
