#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "cli/commands/drift_tail.h"
#include "cli/commands/stats.h"
#include "corelib/store/analysis_queries.h"
#include "tests/cpp/consolidate_util.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace qv::cli::commands;

TEST(CliDriftTail, FromTheTrendSectionOn) {
    const qv::testing::TempDir tmp("qv-drift-tail-");
    const fs::path& dir = tmp.path();
    const std::string tail = drift_tail_text(dir / "s.db");
    EXPECT_EQ(tail,
              "\n⑥ Drift tail (§3.3, read-only; full report: `quorvel drift`):\n"
              "② Trend drift (week-over-week per task_tag):\n"
              "  ✅ no week-over-week shift beyond threshold\n"
              "\n③ Error propagation (invalidated memory → still-valid influenced decisions):\n"
              "  ✅ no invalidated edge has live followers\n"
              "\n④ Self-reinforcement signals:\n"
              "  ✅ no self-reinforcement signal\n"
              "\n");
    // A store that cannot be opened leaves the tail out.
    EXPECT_EQ(drift_tail_text(dir / "missing" / "s.db"), "");
}

// The tail made from bias findings read beforehand (by the sleep cycle's
// audit) is the tail that reads them itself, from the path or from the open
// store: the low-variance group feeds its self-reinforcement section.
TEST(CliDriftTail, FromFindingsReadBefore) {
    const qv::testing::TempDir tmp("qv-drift-tail-");
    const fs::path& dir = tmp.path();
    {
        auto s = qv::store::CausalStore::open(dir / "s.db");
        ASSERT_TRUE(s.ok()) << s.error().to_string();
        for (int k = 0; k < 3; ++k) {
            qv::testing_consolidate::add_edge(*s, {.decision = "retry the flaky upload", .polarity = "positive"});
        }
        for (int k = 0; k < 25; ++k) {
            qv::testing_consolidate::add_edge(*s, {.decision = "deploy step " + std::to_string(k),
                                                   .confidence = k < 5 ? 0.2 : 0.9,
                                                   .tag = "deploy",
                                                   .polarity = "negative"});
        }
        auto skews = qv::store::live_tagged_outcomes(*s, 5, 0.9);
        auto groups = qv::store::live_edge_polarities(*s, 3);
        auto drift = qv::store::confidence_drift_stats(*s, 20, 0.15);
        ASSERT_TRUE(skews.ok() && groups.ok() && drift.ok());
        ASSERT_EQ(groups->size(), 1u);
        const std::string tail = drift_tail_text(dir / "s.db", {*skews, *groups, *drift});
        EXPECT_EQ(tail, drift_tail_text(dir / "s.db"));
        // The open store the cycle ran on gives the same tail as its path.
        EXPECT_EQ(drift_tail_text(*s, {*skews, *groups, *drift}), tail);
        EXPECT_EQ(drift_tail_text(*s), tail);
        EXPECT_NE(tail.find("retry the flaky upload"), std::string::npos) << tail;
    }
}

TEST(CliStats, FileSizeText) {
    const struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1024 * 1024 - 1, "1024.0 KiB"},
        {5 * 1024 * 1024, "5.0 MiB"},
        {uint64_t{3} << 30, "3.0 GiB"},
        {uint64_t{2048} << 30, "2048.0 GiB"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_file_size(c.bytes), c.text) << c.bytes;
}

}  // namespace
