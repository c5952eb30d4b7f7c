#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "cli/commands/drift_tail.h"
#include "cli/commands/stats.h"

namespace {

namespace fs = std::filesystem;
using namespace qv::cli::commands;

TEST(CliDriftTail, FromTheTrendSectionOn) {
    std::string tmpl = (fs::temp_directory_path() / "qv-drift-tail-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path dir(tmpl);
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
    fs::remove_all(dir);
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
