#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands/maintenance_options.h"
#include "cli/commands/refute.h"
#include "corelib/maintenance/link.h"

namespace {

using namespace qv;
using cli::commands::GradedEdge;
using retrieval::EdgeRefutation;

std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t k = 0; k < n; ++k) out += s;
    return out;
}

// A chain of `n` + 1 nodes n0 -> n1 -> ... with one forward edge per node.
hippocampus::HippocampusGraph chain_graph(size_t n) {
    std::vector<hippocampus::NodeInput> nodes;
    std::vector<hippocampus::EdgeInput> edges;
    for (size_t k = 0; k <= n; ++k) nodes.push_back({.id = "n" + std::to_string(k), .text = "t"});
    for (size_t k = 0; k < n; ++k) {
        edges.push_back(
            {"n" + std::to_string(k), "n" + std::to_string(k + 1), 0.5f, true, hippocampus::EdgeKind::Caused});
    }
    return hippocampus::assemble_graph(nodes, edges);
}

std::string report(const std::string& grades) {
    const auto graph = chain_graph(grades.size());
    std::vector<GradedEdge> graded;
    for (size_t k = 0; k < grades.size(); ++k) {
        EdgeRefutation r;
        r.grade = grades[k];
        graded.push_back({static_cast<uint32_t>(k), r});
    }
    std::ostringstream out;
    cli::commands::print_refutation_report(graph, graded, out);
    return out.str();
}

TEST(CliRefuteReport, DistributionLinesAndSamples) {
    struct Case {
        std::string grades;
        std::vector<std::string> lines;   // must appear
        std::vector<std::string> absent;  // must not
    };
    const std::vector<Case> cases = {
        {"AAAA",
         {"  Total edges graded: 4\n", "    A:    4 (100.0%) " + repeat("█", 40) + "\n", "    B:    0 (  0.0%) \n",
          "    F:    0 (  0.0%) \n",
          "\n    Grade A:\n      [?????] n0 → n1\n      [?????] n1 → n2\n      [?????] n2 → n3\n"},
         {"n3 → n4", "Grade B:", "Grade D:"}},
        {"AADDD",
         {"    A:    2 ( 40.0%) " + repeat("█", 16) + "\n", "    D:    3 ( 60.0%) " + repeat("█", 24) + "\n",
          "\n    Grade D:\n      [?????] n2 → n3\n"},
         {}},
        {"CC", {"    C:    2 (100.0%) "}, {"Grade C:"}},
        {"", {"  Total edges graded: 0\n", "    A:    0 (  0.0%) \n", "  Sample edges by grade:\n"}, {"    Grade "}},
    };
    for (const auto& c : cases) {
        const std::string text = report(c.grades);
        for (const auto& line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << c.grades << ": " << line;
        for (const auto& line : c.absent) EXPECT_EQ(text.find(line), std::string::npos) << c.grades << ": " << line;
    }
    EXPECT_TRUE(report("").ends_with("  Sample edges by grade:\n"));
}

TEST(CliRefute, GradingOnThreadsKeepsEdgeOrderAndResults) {
    std::vector<hippocampus::NodeInput> nodes;
    std::vector<hippocampus::EdgeInput> edges;
    for (int k = 0; k < 300; ++k) nodes.push_back({.id = "c" + std::to_string(k), .text = "t", .created_at = k});
    for (int k = 0; k < 1500; ++k) {
        const int from = (k * 7) % 300, to = (k * 13 + 1) % 300;
        edges.push_back({"c" + std::to_string(from), "c" + std::to_string(to), 0.6f, k % 9 != 0,
                         k % 3 == 0 ? hippocampus::EdgeKind::CoOccurrence : hippocampus::EdgeKind::Caused});
    }
    const auto graph = hippocampus::assemble_graph(nodes, edges);
    const auto graded = cli::commands::grade_active_edges(graph);
    std::vector<uint32_t> active;
    for (uint32_t e = 0; e < graph.edge_count(); ++e) {
        if (graph.active[e] != 0) active.push_back(e);
    }
    ASSERT_EQ(graded.size(), active.size());
    ASSERT_GT(graded.size(), 1000u);
    for (size_t k = 0; k < graded.size(); ++k) {
        ASSERT_EQ(graded[k].edge, active[k]);
        const auto alone = retrieval::refute_edge(graph, active[k]);
        EXPECT_EQ(graded[k].result.grade, alone.grade) << k;
        EXPECT_EQ(cli::commands::refutation_detail_json(graded[k].result),
                  cli::commands::refutation_detail_json(alone));
    }
}

TEST(CliRefuteReport, DetailJsonHasSortedKeysAndWidenedScores) {
    EdgeRefutation r;
    const char* names[] = {"confounder", "corroboration", "placebo", "backdoor", "temporal"};
    for (size_t k = 0; k < 5; ++k) {
        r.checks[k].name = names[k];
        r.checks[k].detail = "d" + std::to_string(k);
        r.checks[k].score = 1.0f;
        r.checks[k].verdict = retrieval::RefutationVerdict::Pass;
    }
    r.checks[0].score = 0.15f;
    r.checks[1].score = std::numeric_limits<float>::quiet_NaN();
    r.checks[1].verdict = retrieval::RefutationVerdict::Inconclusive;
    r.checks[2].verdict = retrieval::RefutationVerdict::Fail;
    const std::string json = cli::commands::refutation_detail_json(r);
    EXPECT_TRUE(
        json.starts_with(R"([{"detail":"d0","name":"confounder","result":"robust","score":0.15000000596046448},)"
                         R"({"detail":"d1","name":"corroboration","result":"inconclusive","score":null},)"
                         R"({"detail":"d2","name":"placebo","result":"refuted","score":1.0},)"))
        << json;
}

TEST(CliLink, WordsAreLowercasedRunsOfAtLeastFourBytes) {
    using cli::commands::link_words;
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"fix the run log", {}},
        {"Edit config.toml: not-found ERROR", {"config.toml", "edit", "error", "not-found"}},
        {"parser_module parser_module", {"parser_module"}},
        {"Öl ÄÖÜ straße", {"straße", "äöü"}},  // "öl" is 3 bytes, "äöü" 6
        {"abc,defg;hij", {"defg"}},
    };
    for (const auto& [text, words] : cases) EXPECT_EQ(link_words(text), words) << text;
}

TEST(CliLink, BridgeConfidenceFollowsTheRules) {
    using cli::commands::bridge_confidence;
    struct Case {
        int64_t delta;
        bool failure;
        size_t overlap;
        double confidence;
    };
    const std::vector<Case> cases = {
        {45, true, 2, 0.8 * 0.65},  {45, false, 3, 0.8 * 0.55},  {45, false, 2, 0.0},
        {120, true, 2, 0.6 * 0.65}, {299, false, 3, 0.6 * 0.55}, {400, true, 2, 0.0},
        {0, true, 9, 0.0},          {-5, true, 9, 0.0},          {45, true, 1, 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(bridge_confidence(c.delta, c.failure, c.overlap), c.confidence) << c.delta;
    }
    // The linker compares only pairs under 300 s apart: nothing further may bridge.
    for (int64_t delta : {300, 301, 599, 600, 3599, 3600, 100000}) {
        for (size_t overlap = 0; overlap < 8; ++overlap) {
            EXPECT_EQ(bridge_confidence(delta, true, overlap), 0.0) << delta;
            EXPECT_EQ(bridge_confidence(delta, false, overlap), 0.0) << delta;
        }
    }
}

TEST(CliMaintenanceOptions, LimitAndBytePrefix) {
    using cli::commands::parse_limit;
    const std::vector<std::pair<std::string, std::optional<uint64_t>>> limits = {
        {"0", 0},
        {"+3", 3},
        {"18446744073709551615", UINT64_MAX},
        {"-5", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {" 5", std::nullopt},
        {"18446744073709551616", std::nullopt},
    };
    for (const auto& [word, value] : limits) EXPECT_EQ(parse_limit(word), value) << word;

    using cli::commands::byte_prefix;
    EXPECT_EQ(byte_prefix("abcdef", 4), "abcd");
    EXPECT_EQ(byte_prefix("abc", 4), "abc");
    EXPECT_EQ(byte_prefix("ab→cd", 3), "ab");  // "→" is 3 bytes: never split
    EXPECT_EQ(byte_prefix("ab→cd", 5), "ab→");
}

}  // namespace
