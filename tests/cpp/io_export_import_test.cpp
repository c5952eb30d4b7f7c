// Export of a store's causal layer and import of share text, on in-memory stores.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "corelib/bm25/bm25.h"
#include "corelib/share/export.h"
#include "corelib/share/import.h"
#include "corelib/share/share_format.h"
#include "corelib/share/share_rows.h"
#include "corelib/util/clock.h"
#include "tests/cpp/store_rows_util.h"

namespace {

using namespace qv;
using namespace qv::cli::commands::io;
using testing_rows::add_chunk;
using testing_rows::exec;
using testing_rows::open_mem;
using testing_rows::rows;
using testing_rows::scalar;
using testing_rows::text_of;

constexpr int64_t kNow = 1'700'000'000;

class ShareIo : public ::testing::Test {
protected:
    void SetUp() override { clock::set_now_for_tests(kNow); }
    void TearDown() override { clock::reset_now(); }
};

struct EdgeSpec {
    std::string from;
    std::string to;
    std::string relation = "caused";
    double confidence = 0.5;
    int64_t event_time = 100;
    const char* task_tag = nullptr;
    const char* valid_to = "NULL";
};

// A raw causal edge between stored chunks; returns its id.
int64_t add_edge(const store::CausalStore& s, const EdgeSpec& e) {
    auto pc = s.conn();
    if (!pc.ok()) return -1;
    auto st = (*pc)->prepare(
        "INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, discovered_at, task_tag, "
        "discovered_by, outcome_polarity, valid_to) VALUES (?1, ?2, ?3, ?4, ?5, ?5 + 1, ?6, 'user', 'negative', " +
        std::string(e.valid_to) + ")");
    if (!st.ok()) return -1;
    const auto tag = e.task_tag ? std::optional<std::string>(e.task_tag) : std::nullopt;
    if (!st->bind_all(e.from, e.to, e.relation, e.confidence, e.event_time, tag).ok()) return -1;
    if (!st->execute().ok()) return -1;
    return (*pc)->last_insert_rowid();
}

void add_meta(const store::CausalStore& s, const std::string& from, const std::string& to,
              const char* valid_to = "NULL") {
    exec(s,
         "INSERT INTO meta_causal_edges (from_id, to_id, relation, pattern, confidence, discovered_at, valid_from, "
         "valid_to, strata_count, strata, confounded, simpson) VALUES ('" +
             from + "', '" + to + "', 'similar_to', 'p', 0.25, 50, 40, " + valid_to + ", 2, '[\"x\",\"y\"]', 0, 1)");
}

ExportResult export_of(const store::CausalStore& s, ExportOptions o = {}) {
    auto r = export_records(s, o);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? std::move(r).value() : ExportResult{};
}

std::string text_of_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

ImportReport import_of(const store::CausalStore& s, const std::string& text, ImportOptions o = {}) {
    auto r = import_records(s, text, o);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? *r : ImportReport{};
}

std::vector<std::string> records_only(std::vector<std::string> lines) {
    lines.erase(lines.begin());
    return lines;
}

// A store with awkward texts, a retired edge and meta edges.
store::CausalStore rich_store() {
    auto s = open_mem();
    add_chunk(s, "d1", "use \"tabs\"\tand\nline feeds", 10);
    add_chunk(s, "o1", "caf\xC3\xA9 \xE2\x86\x92 d\xC3\xA9j\xC3\xA0 vu \\ /", 11);
    add_chunk(s, "d2", "retry with backoff", 12);
    add_chunk(s, "o2", "ok", 13);
    add_edge(s, {"d1", "o1", "caused", 0.9, 100, "net"});
    add_edge(s, {"d2", "o2", "prevented", 0.4, 200, nullptr, "300"});
    add_meta(s, "d1", "d2");
    add_meta(s, "d2", "d1", "77");
    return s;
}

// The counts read without exporting equal what a full export holds, as
// the store gains the rows an export skips, merges or keeps.
TEST_F(ShareIo, CountedRowsEqualAFullExport) {
    auto s = open_mem();
    const ExportOptions all{.include_invalidated = true, .redact = false};
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"empty", [] {}},
        {"live edge",
         [&] {
             add_chunk(s, "d1", "a"), add_chunk(s, "o1", "b"), add_edge(s, {"d1", "o1"});
         }},
        {"retired edge",
         [&] {
             add_edge(s, {"o1", "d1", "caused", 0.5, 100, nullptr, "300"});
         }},
        {"chunk joined by no edge", [&] { add_chunk(s, "lone", "lone"); }},
        {"second row of a text",
         [&] {
             add_chunk(s, "d2", "a"), add_chunk(s, "o2", "c"), add_edge(s, {"d2", "o2"});
         }},
        {"edge before time zero",
         [&] {
             add_chunk(s, "n1", "n"), add_edge(s, {"n1", "o1", "caused", 0.5, -5});
         }},
        {"live and retired meta edges", [&] { add_meta(s, "d1", "lone"), add_meta(s, "o2", "d2", "77"); }},
        {"edge to a missing chunk",
         [&] {
             exec(s, "PRAGMA foreign_keys = OFF"), add_edge(s, {"d1", "gone"});
         }},
    };
    for (const auto& [name, step] : steps) {
        step();
        const ExportResult e = export_of(s, all);
        auto pc = s.conn();
        ASSERT_TRUE(pc.ok());
        auto c = store::count_share_rows(**pc);
        ASSERT_TRUE(c.ok()) << name << ": " << c.error().to_string();
        EXPECT_EQ(c->edges, e.edges) << name;
        EXPECT_EQ(c->meta_edges, e.meta_edges) << name;
        EXPECT_EQ(c->chunks, e.chunks) << name;
    }
    auto pc = s.conn();
    ASSERT_TRUE(pc.ok());
    auto c = store::count_share_rows(**pc);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ((std::vector<uint64_t>{c->edges, c->meta_edges, c->chunks}), (std::vector<uint64_t>{3, 2, 4}));
}

TEST_F(ShareIo, EmptyStoreExportsTheHeaderAlone) {
    auto s = open_mem();
    auto r = export_of(s);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0], render_header(kNow));
    EXPECT_EQ(r.chunks + r.edges + r.meta_edges + r.redacted, 0u);
}

TEST_F(ShareIo, RoundTripGivesTheSameRecordLines) {
    auto a = rich_store();
    const ExportOptions all{std::nullopt, 0.0, 0, true, false};
    auto first = export_of(a, all);
    EXPECT_EQ(first.chunks, 4u);
    EXPECT_EQ(first.edges, 2u);
    EXPECT_EQ(first.meta_edges, 2u);
    // Every record is one line.
    for (const auto& l : first.lines) EXPECT_EQ(l.find('\n'), std::string::npos);

    auto b = open_mem();
    auto report = import_of(b, text_of_lines(first.lines));
    EXPECT_EQ(report.imported, 4u);
    EXPECT_EQ(report.skipped_invalid, 0u);
    auto second = export_of(b, all);
    EXPECT_EQ(records_only(second.lines), records_only(first.lines));
    // Imported chunks live under their share ids.
    EXPECT_EQ(text_of(b, "SELECT text FROM chunks WHERE id = '" + imported_chunk_id("ok") + "'"), "ok");

    auto again = import_of(b, text_of_lines(first.lines));
    EXPECT_EQ(again.imported, 0u);
    EXPECT_EQ(again.skipped_duplicate, 4u);
    auto aligned = import_of(b, text_of_lines(first.lines), {std::nullopt, false, true});
    EXPECT_EQ(aligned.aligned, 4u);
    EXPECT_EQ(aligned.skipped_duplicate, 0u);
    EXPECT_EQ(rows(b, "causal_edges"), 2);
    EXPECT_EQ(rows(b, "meta_causal_edges"), 2);
}

// Every chunk an import writes gets the postings of its text, as a chunk
// written by the store does; a dry run writes none.
TEST_F(ShareIo, ImportedChunksCarryThePostingsOfTheirTexts) {
    auto a = rich_store();
    const auto lines = export_of(a, {std::nullopt, 0.0, 0, true, false}).lines;
    const char* kPostingsByText =
        "SELECT group_concat(text || '=' || token, '|') FROM (SELECT c.text, b.token FROM bm25_index b"
        " JOIN chunks c ON c.id = b.chunk_id ORDER BY c.text, b.token)";
    for (bool dry_run : {false, true}) {
        SCOPED_TRACE(dry_run ? "dry run" : "import");
        auto b = open_mem();
        import_of(b, text_of_lines(lines), {std::nullopt, dry_run, false});
        // What the store's own writer indexes for the same texts.
        auto want = open_mem();
        if (!dry_run) {
            auto pc = want.conn();
            for (const char* text :
                 {"use \"tabs\"\tand\nline feeds", "caf\xC3\xA9 \xE2\x86\x92 d\xC3\xA9j\xC3\xA0 vu \\ /",
                  "retry with backoff", "ok"}) {
                const std::string id = imported_chunk_id(text);
                add_chunk(want, id, text, 1);
                ASSERT_TRUE(bm25::index_chunk(pc->conn(), id, text).ok());
            }
        }
        EXPECT_EQ(text_of(b, kPostingsByText), text_of(want, kPostingsByText));
        EXPECT_EQ(rows(b, "bm25_index"), rows(want, "bm25_index"));
    }
}

TEST_F(ShareIo, ExportIsDeterministicAndSortsChunksById) {
    auto s = rich_store();
    auto one = export_of(s);
    auto two = export_of(s);
    EXPECT_EQ(one.lines, two.lines);
    std::vector<std::string> ids;
    for (const auto& l : one.lines) {
        if (l.find("\"type\":\"chunk\"") != std::string::npos) ids.push_back(l.substr(l.find("\"id\":")));
    }
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
}

TEST_F(ShareIo, FiltersApplyToEdgesOnly) {
    auto s = open_mem();
    for (const char* id : {"d1", "o1", "d2", "o2", "d3", "o3", "d4", "o4"}) add_chunk(s, id, std::string("text ") + id);
    add_edge(s, {"d1", "o1", "caused", 0.5, 100, "x"});
    add_edge(s, {"d2", "o2", "caused", 0.49, 100, "x"});
    add_edge(s, {"d3", "o3", "caused", 0.9, 99, "x"});
    add_edge(s, {"d4", "o4", "caused", 0.9, 100, "y"});
    add_meta(s, "d3", "d4");
    add_meta(s, "d2", "d1", "5");
    auto r = export_of(s, {std::string("x"), 0.5, 100, false, true});
    EXPECT_EQ(r.edges, 1u) << "confidence and event time equal to the bounds are included";
    EXPECT_EQ(r.meta_edges, 1u) << "the live meta edge, whatever the edge filters";
    EXPECT_EQ(r.chunks, 4u) << "d1, o1 and the meta edge's d3, d4; not the retired meta edge's";
    auto all = export_of(s, {std::nullopt, 0.0, 0, true, true});
    EXPECT_EQ(all.edges, 4u);
    EXPECT_EQ(all.meta_edges, 2u);
}

TEST_F(ShareIo, SameTextIsOneChunkAndInfinityIsNull) {
    auto s = open_mem();
    add_chunk(s, "d1", "same decision", 5);
    add_chunk(s, "d2", "same decision", 1);
    add_chunk(s, "o1", "first", 6);
    add_chunk(s, "o2", "second", 7);
    add_edge(s, {"d1", "o1", "caused", std::numeric_limits<double>::infinity()});
    add_edge(s, {"d2", "o2"});
    auto r = export_of(s);
    EXPECT_EQ(r.chunks, 3u);
    const std::string id = imported_chunk_id("same decision");
    EXPECT_NE(r.lines[1 + 3].find("\"confidence\":null"), std::string::npos) << r.lines[4];
    for (size_t i = 4; i < 6; ++i) EXPECT_NE(r.lines[i].find("\"from_id\":\"" + id + "\""), std::string::npos);
    // created_at of the first row that names the text.
    EXPECT_NE(text_of_lines(r.lines).find(render_chunk(id, "same decision", 5)), std::string::npos);

    auto b = open_mem();
    import_of(b, text_of_lines(r.lines));
    EXPECT_EQ(scalar(b, "SELECT COUNT(*) FROM causal_edges WHERE confidence = 0.5"), 2);
}

TEST_F(ShareIo, RedactedChunkIsNamedByItsWrittenText) {
    auto s = open_mem();
    add_chunk(s, "d1", "deploy with key sk-abcdefgh123", 5);
    add_chunk(s, "o1", "worked", 6);
    add_chunk(s, "d2", "deploy with key sk-zzzzzzzz999", 7);
    add_edge(s, {"d1", "o1"});
    add_edge(s, {"d2", "o1", "enabled"});
    auto r = export_of(s);
    const std::string written = "deploy with key [REDACTED]";
    const std::string id = imported_chunk_id(written);
    EXPECT_EQ(r.redacted, 2u);
    EXPECT_EQ(r.chunks, 2u) << "two secrets, one written text";
    const std::string text = text_of_lines(r.lines);
    EXPECT_NE(text.find(render_chunk(id, written, 5)), std::string::npos) << text;
    EXPECT_EQ(text.find("sk-abcdefgh123"), std::string::npos);
    EXPECT_EQ(text.find(imported_chunk_id("deploy with key sk-abcdefgh123")), std::string::npos);
    EXPECT_NE(text.find("\"from_id\":\"" + id + "\""), std::string::npos);
    EXPECT_NE(text.find(render_chunk(imported_chunk_id("worked"), "worked", 6)), std::string::npos);

    // Imported, the redacted text is stored under the id the file names.
    auto b = open_mem();
    auto rep = import_of(b, text);
    EXPECT_EQ(rep.imported, 2u);
    EXPECT_EQ(text_of(b, "SELECT text FROM chunks WHERE id = '" + id + "'"), written);
}

TEST_F(ShareIo, AlignCarriesStateAndRevivalClearsSupersession) {
    auto a = open_mem();
    add_chunk(a, "d1", "decision", 1);
    add_chunk(a, "o1", "outcome", 2);
    add_edge(a, {"d1", "o1", "caused", 0.8, 100});
    const std::string live = text_of_lines(export_of(a).lines);

    auto b = open_mem();
    add_chunk(b, "x1", "decision", 1);  // the same texts under native ids
    add_chunk(b, "x2", "outcome", 2);
    add_chunk(b, "x3", "newer outcome", 3);
    const int64_t old_edge = add_edge(b, {"x1", "x2", "caused", 0.3, 100, "mine", "500"});
    const int64_t newer = add_edge(b, {"x1", "x3", "caused", 0.9, 101});
    exec(b, "UPDATE causal_edges SET superseded_by = " + std::to_string(newer) +
                " WHERE id = " + std::to_string(old_edge));

    auto dry = import_of(b, live, {std::nullopt, true, true});
    EXPECT_EQ(dry.aligned, 1u);
    EXPECT_EQ(text_of(b, "SELECT valid_to FROM causal_edges WHERE id = " + std::to_string(old_edge)), "500");

    auto rep = import_of(b, live, {std::string("other"), false, true});
    EXPECT_EQ(rep.aligned, 1u);
    const std::string where = " FROM causal_edges WHERE id = " + std::to_string(old_edge);
    EXPECT_EQ(text_of(b, "SELECT valid_to" + where), "<null>");
    EXPECT_EQ(text_of(b, "SELECT superseded_by" + where), "<null>");
    EXPECT_EQ(text_of(b, "SELECT confidence" + where), "0.8");
    EXPECT_EQ(text_of(b, "SELECT task_tag" + where), "mine") << "aligned edges keep their tag";
    EXPECT_EQ(rows(b, "causal_edges"), 2);

    // A record carrying valid_to retires the live edge; supersession stays.
    exec(b, "UPDATE causal_edges SET superseded_by = 7" + where.substr(std::string(" FROM causal_edges").size()));
    auto retired = export_of(a);
    std::string text = text_of_lines(retired.lines);
    text.replace(text.find("\"valid_to\":null"), 15, "\"valid_to\":900");
    import_of(b, text, {std::nullopt, false, true});
    EXPECT_EQ(text_of(b, "SELECT valid_to" + where), "900");
    EXPECT_EQ(text_of(b, "SELECT superseded_by" + where), "7");
}

TEST_F(ShareIo, DryRunWritesNothingAndCountsRepeats) {
    auto a = open_mem();
    add_chunk(a, "d1", "decision", 1);
    add_chunk(a, "o1", "outcome", 2);
    add_edge(a, {"d1", "o1"});
    auto lines = export_of(a).lines;
    lines.push_back(lines.back());  // the same new edge twice
    const std::string text = text_of_lines(lines);

    auto b = open_mem();
    auto dry = import_of(b, text, {std::nullopt, true, false});
    EXPECT_EQ(dry.imported, 2u);
    EXPECT_EQ(rows(b, "chunks") + rows(b, "causal_edges"), 0);
    auto real = import_of(b, text, {std::string("agent-b"), false, false});
    EXPECT_EQ(real.imported, 1u);
    EXPECT_EQ(real.skipped_duplicate, 1u);
    EXPECT_EQ(text_of(b, "SELECT task_tag FROM causal_edges"), "agent-b");
}

TEST_F(ShareIo, EventTimeSeparatesEdgesButTagAndConfidenceDoNot) {
    const std::string chunks = std::string(R"({"id":"a","text":"dec","type":"chunk"})") + "\n" +
                               R"({"id":"b","text":"out","type":"chunk"})" + "\n";
    auto edge = [](int64_t t, const char* tag, double c) {
        return "{\"confidence\":" + std::to_string(c) + ",\"event_time\":" + std::to_string(t) +
               ",\"from_id\":\"a\",\"relation\":\"caused\",\"task_tag\":\"" + tag +
               "\",\"to_id\":\"b\",\"type\":\"edge\"}\n";
    };
    auto s = open_mem();
    auto rep = import_of(s, chunks + edge(1, "x", 0.5) + edge(2, "x", 0.5) + edge(1, "y", 0.9));
    EXPECT_EQ(rep.imported, 2u);
    EXPECT_EQ(rep.skipped_duplicate, 1u);
}

// An edge a snapshot would leave out is refused as invalid, so a checkout of
// the next commit gives back every edge the store holds.
TEST_F(ShareIo, EdgesACommitLeavesOutAreInvalid) {
    const std::string chunks = std::string(R"({"id":"a","text":"dec","type":"chunk"})") + "\n" +
                               R"({"id":"b","text":"out","type":"chunk"})" + "\n";
    auto edge = [](const std::string& confidence, int64_t t) {
        return "{\"confidence\":" + confidence + ",\"event_time\":" + std::to_string(t) +
               ",\"from_id\":\"a\",\"relation\":\"caused\",\"to_id\":\"b\",\"type\":\"edge\"}\n";
    };
    struct Case {
        const char* name;
        std::string edge;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"negative confidence", edge("-0.25", 1), false},
        {"negative event time", edge("0.5", -1), false},
        {"zero confidence and time", edge("0.0", 0), true},
        {"null confidence reads as 0.5", edge("null", 2), true},
    };
    for (const auto& c : cases) {
        for (const bool align : {false, true}) {
            auto s = open_mem();
            const auto rep = import_of(s, chunks + c.edge, {std::nullopt, false, align});
            EXPECT_EQ(rep.skipped_invalid, c.kept ? 0u : 1u) << c.name;
            EXPECT_EQ(rep.imported, c.kept ? 1u : 0u) << c.name;
            EXPECT_EQ(rows(s, "causal_edges"), c.kept ? 1 : 0) << c.name;
            const auto snapshot = export_of(s, {std::nullopt, 0.0, 0, true, false});
            EXPECT_EQ(snapshot.edges, static_cast<uint64_t>(rows(s, "causal_edges"))) << c.name;
        }
    }
    // Alignment never carries a bound-breaking state onto a held edge.
    auto s = open_mem();
    import_of(s, chunks + edge("0.5", 1));
    const auto rep = import_of(s, chunks + edge("-0.5", 1), {std::nullopt, false, true});
    EXPECT_EQ(rep.aligned, 0u);
    EXPECT_EQ(rep.skipped_invalid, 1u);
    EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM causal_edges WHERE confidence = 0.5"), 1);
}

TEST_F(ShareIo, ConstraintErrorKeepsEarlierRecordsAndRerunSkipsThem) {
    const std::string text = std::string(R"({"id":"a","text":"dec","type":"chunk"})") + "\n" +
                             R"({"id":"b","text":"out","type":"chunk"})" + "\n" +
                             R"({"event_time":1,"from_id":"a","relation":"caused","to_id":"b","type":"edge"})" + "\n" +
                             R"({"id":"c","text":"later","type":"chunk"})" + "\n" +
                             R"({"event_time":2,"from_id":"a","relation":"maybe","to_id":"c","type":"edge"})" + "\n" +
                             R"({"event_time":3,"from_id":"a","relation":"caused","to_id":"c","type":"edge"})" + "\n";
    auto s = open_mem();
    auto r = import_records(s, text, {});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("CHECK constraint failed"), std::string::npos) << r.error().to_string();
    EXPECT_EQ(rows(s, "causal_edges"), 1);
    EXPECT_EQ(rows(s, "chunks"), 3);
    auto again = import_records(s, text, {});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(rows(s, "causal_edges"), 1) << "the earlier edge is a duplicate now";
}

TEST_F(ShareIo, SecondHeaderWithVersionTwoKeepsTheFirstHalf) {
    auto a = rich_store();
    auto lines = export_of(a, {std::nullopt, 0.0, 0, true, false}).lines;
    lines.insert(lines.begin() + 5, R"({"format_version":2,"type":"header"})");
    auto b = open_mem();
    auto r = import_records(b, text_of_lines(lines), {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "unsupported format_version 2 (expected 1)");
    EXPECT_EQ(rows(b, "chunks"), 4);
    EXPECT_EQ(rows(b, "causal_edges"), 0);
}

TEST_F(ShareIo, MetaEdgesMatchByTextsAndRelation) {
    auto a = rich_store();
    auto text = text_of_lines(export_of(a, {std::nullopt, 0.0, 0, true, false}).lines);
    auto b = open_mem();
    import_of(b, text);
    EXPECT_EQ(text_of(b, "SELECT strata FROM meta_causal_edges ORDER BY id LIMIT 1"), "[\"x\",\"y\"]");
    EXPECT_EQ(scalar(b, "SELECT simpson + confounded * 10 FROM meta_causal_edges ORDER BY id LIMIT 1"), 1);
    exec(b, "UPDATE meta_causal_edges SET confidence = 0.9, valid_to = NULL");
    auto rep = import_of(b, text, {std::nullopt, false, true});
    EXPECT_EQ(rep.aligned, 4u);
    EXPECT_EQ(scalar(b, "SELECT COUNT(*) FROM meta_causal_edges WHERE confidence = 0.25"), 2);
    EXPECT_EQ(text_of(b, "SELECT valid_to FROM meta_causal_edges ORDER BY id DESC LIMIT 1"), "77");
}

}  // namespace

// A lesson's retired copy beside its live one (and the same for a meta
// edge): kept as two rows of their states, into an empty store and again
// into one that holds them, with or without alignment; without keep_repeats
// the later copy is one row's duplicate.
TEST_F(ShareIo, KeepRepeatsGivesEveryRepeatedRecordItsOwnRow) {
    auto a = open_mem();
    add_chunk(a, "d", "retry", 10);
    add_chunk(a, "o", "went through", 11);
    add_edge(a, {"d", "o", "caused", 0.4, 100, nullptr, "300"});
    add_edge(a, {"d", "o", "caused", 0.7, 100});
    add_meta(a, "d", "o", "300");
    add_meta(a, "d", "o");
    const std::string text = text_of_lines(export_of(a, {std::nullopt, 0.0, 0, true, false}).lines);
    const std::string edge_states =
        "SELECT group_concat(confidence || ':' || coalesce(valid_to, 'live'), ' ') FROM "
        "(SELECT confidence, valid_to FROM causal_edges ORDER BY id)";
    const std::string meta_states =
        "SELECT group_concat(coalesce(valid_to, 'live'), ' ') FROM (SELECT valid_to FROM meta_causal_edges ORDER BY "
        "id)";
    struct Case {
        bool keep_repeats;
        bool align;
        uint64_t first_imported, first_duplicate, again_imported, again_aligned, again_duplicate;
        const char* edges;
        const char* metas;
    };
    const Case cases[] = {
        {true, false, 4, 0, 0, 0, 4, "0.4:300 0.7:live", "300 live"},
        {true, true, 4, 0, 0, 4, 0, "0.4:300 0.7:live", "300 live"},
        {false, false, 2, 2, 0, 0, 4, "0.4:300", "300"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.keep_repeats) + std::to_string(c.align));
        auto b = open_mem();
        const ImportOptions o{.align = c.align, .keep_repeats = c.keep_repeats};
        const ImportReport first = import_of(b, text, o);
        EXPECT_EQ(first.imported, c.first_imported);
        EXPECT_EQ(first.skipped_duplicate + first.aligned, c.first_duplicate);
        const ImportReport again = import_of(b, text, o);
        EXPECT_EQ(again.imported, c.again_imported);
        EXPECT_EQ(again.aligned, c.again_aligned);
        EXPECT_EQ(again.skipped_duplicate, c.again_duplicate);
        EXPECT_EQ(text_of(b, edge_states), c.edges);
        EXPECT_EQ(text_of(b, meta_states), c.metas);
    }
}
