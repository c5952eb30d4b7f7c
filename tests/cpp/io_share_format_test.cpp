// The share format's ids, its line writer and its reading rules.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "corelib/share/line_writer.h"
#include "corelib/share/share_format.h"
#include "corelib/share/share_reader.h"
#include "corelib/util/json.h"

namespace {

using namespace qv::cli::commands::io;

TEST(ShareIds, TextDerived) {
    EXPECT_EQ(imported_chunk_id(""), "impcbf29ce484222325");
    EXPECT_EQ(imported_chunk_id("abc"), "impe71fa2190541574b");
    // Sixteen digits even when the hash has leading zeros.
    EXPECT_EQ(share_id_of_hash(0x1f), "imp000000000000001f");
}

TEST(ShareWriter, StringsAndNumbersHaveOneByteForm) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"tab\there", R"("tab\there")"},
        {"quote \" and \\ back", R"("quote \" and \\ back")"},
        {"line\nfeed\r\x08\x0c", R"("line\nfeed\r\b\f")"},
        {std::string("nul\0x\x01\x1f", 7), R"("nul\u0000x\u0001\u001f")"},
        {"a/b </script>", R"("a/b </script>")"},
        {"caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80\""},
        {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
    };
    for (const auto& c : cases) {
        std::string out;
        qv::json::append_quoted(out, c.text);
        EXPECT_EQ(out, c.quoted);
        // What the writer writes reads back to the text (valid UTF-8 cases).
        if (c.text.find('\xFF') == std::string::npos) {
            auto back = qv::json::parse(out);
            ASSERT_TRUE(back.ok());
            EXPECT_EQ(back->get<std::string>(), c.text);
        }
    }
    struct Real {
        double v;
        std::string text;
    };
    const Real reals[] = {
        {1.0, "1.0"},
        {0.7, "0.7"},
        {0.0, "0.0"},
        {-2.0, "-2.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e21, "1e+21"},
        {1e-7, "1e-07"},
        {std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const auto& r : reals) EXPECT_EQ(CompactLine().real("c", r.v).finish(), "{\"c\":" + r.text + "}") << r.v;
}

TEST(ShareWriter, RecordsHaveSortedKeysAndNulls) {
    EXPECT_EQ(render_header(1700000000),
              R"({"exported_at":1700000000,"format_version":1,"source":"quorvel","type":"header"})");
    EXPECT_EQ(render_chunk("impx", "t", -5), R"({"created_at":-5,"id":"impx","text":"t","type":"chunk"})");

    qv::store::ShareEdgeRow e;
    e.relation = "caused";
    e.confidence = 0.75;
    e.event_time = 10;
    e.discovered_at = 11;
    e.discovered_by = "user";
    EXPECT_EQ(
        render_edge(e, "impa", "impb"),
        R"({"confidence":0.75,"discovered_at":11,"discovered_by":"user","event_time":10,"from_id":"impa",)"
        R"("outcome_polarity":null,"relation":"caused","task_tag":null,"to_id":"impb","type":"edge","valid_to":null})");

    qv::store::ShareMetaEdgeRow m;
    m.relation = "refines";
    m.confidence = 1.0;
    m.discovered_at = 7;
    m.confounded = true;
    m.simpson = false;
    m.strata = "[\"a\"]";
    m.strata_count = 1;
    m.valid_from = 7;
    EXPECT_EQ(render_meta_edge(m, "impa", "impb"),
              R"({"confidence":1.0,"confounded":true,"discovered_at":7,"from_id":"impa","pattern":null,)"
              R"("relation":"refines","simpson":false,"strata":"[\"a\"]","strata_count":1,"to_id":"impb",)"
              R"("type":"meta_edge","valid_from":7,"valid_to":null})");
}

// Reads every record of `text`; the error text when the read stops.
struct ReadAll {
    std::vector<ShareRecord> records;
    std::string error;
    // The endpoint texts of edge records: a reader's views last only until
    // its next record, so each is copied here and the record pointed at it.
    std::deque<std::string> texts;
};

ReadAll read_all(const std::string& text, int64_t now = 99) {
    ReadAll out;
    ShareReader reader(text, now);
    auto keep = [&out](std::string_view& view) { view = out.texts.emplace_back(view); };
    for (;;) {
        auto next = reader.next();
        if (!next.ok()) {
            out.error = next.error().to_string();
            return out;
        }
        if (!*next) return out;
        ShareRecord record = std::move(**next);
        if (auto* e = std::get_if<ReadEdge>(&record)) {
            keep(e->from_text);
            keep(e->to_text);
        } else if (auto* m = std::get_if<ReadMetaEdge>(&record)) {
            keep(m->from_text);
            keep(m->to_text);
        }
        out.records.push_back(std::move(record));
    }
}

size_t invalid_count(const ReadAll& r) {
    size_t n = 0;
    for (const auto& rec : r.records) n += std::holds_alternative<InvalidRecord>(rec) ? 1 : 0;
    return n;
}

const std::string kChunkA = R"({"id":"a","text":"decision","type":"chunk"})";
const std::string kChunkB = R"({"id":"b","text":"outcome","type":"chunk"})";
const std::string kEdge = R"({"from_id":"a","relation":"caused","to_id":"b","type":"edge"})";

TEST(ShareReader, LinesAndInvalidRecords) {
    struct Case {
        std::string name;
        std::string text;
        size_t records;
        size_t invalid;
    };
    const Case cases[] = {
        {"lf", kChunkA + "\n" + kChunkB + "\n" + kEdge + "\n", 3, 0},
        {"crlf", kChunkA + "\r\n" + kChunkB + "\r\n" + kEdge + "\r\n", 3, 0},
        {"blank and space lines", "\n   \n\t\r\n" + kChunkA + "\n \xE2\x80\x83\n", 1, 0},
        {"no final line feed", kChunkA, 1, 0},
        {"empty object", "{}\n", 1, 1},
        {"array", "[1,2]\n", 1, 1},
        {"unknown type", R"({"type":"fact","id":"x"})", 1, 1},
        {"type not a string", R"({"type":1})", 1, 1},
        {"not json", "chunk a b\n", 1, 1},
        {"duplicate member", R"({"id":"a","id":"b","text":"t","type":"chunk"})", 1, 1},
        {"chunk without text", R"({"id":"a","type":"chunk"})", 1, 1},
        {"edge before its chunks", kEdge + "\n" + kChunkA + "\n" + kChunkB, 3, 1},
        {"edge naming an unknown chunk",
         kChunkA + "\n" + R"({"from_id":"a","relation":"caused","to_id":"z","type":"edge"})", 2, 1},
        {"meta edge without relation",
         kChunkA + "\n" + kChunkB + "\n" + R"({"from_id":"a","to_id":"b","type":"meta_edge"})", 3, 1},
        {"valid headers pass",
         R"({"format_version":1,"type":"header"})"
         "\n" +
             kChunkA + "\n" + R"({"type":"header","format_version":1,"source":"x"})",
         1, 0},
    };
    for (const auto& c : cases) {
        auto r = read_all(c.text);
        EXPECT_EQ(r.error, "") << c.name;
        EXPECT_EQ(r.records.size(), c.records) << c.name;
        EXPECT_EQ(invalid_count(r), c.invalid) << c.name;
    }
}

TEST(ShareReader, HeaderVersionStopsTheRead) {
    struct Case {
        std::string header;
        std::string shown;
    };
    const Case cases[] = {
        {R"({"type":"header","format_version":1.0})", "1.0"},   {R"({"type":"header"})", "null"},
        {R"({"type":"header","format_version":null})", "null"}, {R"({"type":"header","format_version":"1"})", "\"1\""},
        {R"({"type":"header","format_version":2})", "2"},
    };
    for (const auto& c : cases) {
        auto r = read_all(kChunkA + "\n" + c.header + "\n" + kChunkB + "\n");
        EXPECT_EQ(r.error, "unsupported format_version " + c.shown + " (expected 1)");
        EXPECT_EQ(r.records.size(), 1u) << "the chunk before the header was read";
    }
}

TEST(ShareReader, DefaultsAndWrongTypes) {
    auto r =
        read_all(kChunkA + "\n" + kChunkB + "\n" +
                     R"({"from_id":"a","relation":"caused","to_id":"b","type":"edge","confidence":"high",)"
                     R"("event_time":1.0,"valid_to":"x","task_tag":5,"discovered_by":null})"
                     "\n" +
                     R"({"from_id":"a","relation":"refines","to_id":"b","type":"meta_edge","confounded":1,)"
                     R"("strata_count":18446744073709551615})"
                     "\n" +
                     R"({"from_id":"a","relation":"caused","to_id":"b","type":"edge","confidence":1,)"
                     R"("event_time":-3,"discovered_at":4,"valid_to":9,"task_tag":"t","outcome_polarity":"mixed"})",
                 /*now=*/77);
    ASSERT_EQ(r.records.size(), 5u);
    const auto& e = std::get<ReadEdge>(r.records[2]);
    EXPECT_EQ(e.from_text, "decision");
    EXPECT_EQ(e.to_text, "outcome");
    EXPECT_EQ(e.confidence, 0.5);
    EXPECT_EQ(e.event_time, 0);
    EXPECT_EQ(e.discovered_at, 77);
    EXPECT_FALSE(e.valid_to);
    EXPECT_FALSE(e.task_tag);
    EXPECT_EQ(e.discovered_by, "llm_inferred");
    EXPECT_FALSE(e.outcome_polarity);

    const auto& m = std::get<ReadMetaEdge>(r.records[3]);
    EXPECT_EQ(m.discovered_at, 77);
    EXPECT_EQ(m.valid_from, 77);
    EXPECT_FALSE(m.confounded);
    EXPECT_FALSE(m.strata_count) << "above the signed 64-bit range";

    const auto& full = std::get<ReadEdge>(r.records[4]);
    EXPECT_EQ(full.confidence, 1.0);
    EXPECT_EQ(full.event_time, -3);
    EXPECT_EQ(full.discovered_at, 4);
    EXPECT_EQ(full.valid_to, 9);
    EXPECT_EQ(full.task_tag, "t");
    EXPECT_EQ(full.outcome_polarity, "mixed");
}

TEST(ShareReader, LaterChunkWithSameIdReplacesTheText) {
    auto r = read_all(kChunkA + "\n" + kChunkB + "\n" +
                      R"({"id":"a","text":"second","type":"chunk"})"
                      "\n" +
                      kEdge);
    ASSERT_EQ(r.records.size(), 4u);
    EXPECT_EQ(std::get<ReadEdge>(r.records[3]).from_text, "second");
}

}  // namespace
