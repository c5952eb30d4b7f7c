// An empty database path given as a word stops the command before anything
// is opened or written: SQLite would take it for a private temporary database.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "cli/commands/db_path.h"
#include "cli/commands/share/commands.h"
#include "cli/commands/sleep.h"
#include "cli/commands/snapshot/commands.h"
#include "cli/commands/stats.h"
#include "cli/commands/wiki.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

using namespace qv;
namespace fs = std::filesystem;

// Each command gets otherwise plausible words, so the shared kDbPathEmpty message shows that the
// database path was checked before the rest took effect.
TEST(CliEmptyDbPath, RefusedBeforeAnythingIsWritten) {
    qv::testing::TempDir dir;
    const fs::path out = dir.path() / "wiki";
    const fs::path copy = dir.path() / "copy.db";
    {
        // Makes a real database for the restore and import rows, so their source exists and the
        // empty path is what stops them. The inner scope closes the store before any command runs.
        auto store = cli::open_store(copy);
        ASSERT_TRUE(store.ok());
    }
    using Command = std::function<cli::CommandResult(const cli::Words&, const cli::Io&)>;
    // A --db with no word after it, as in the wiki row, must be refused just like an explicit
    // empty one.
    const struct Case {
        const char* name;
        Command run;
        cli::Words words;
    } cases[] = {
        {"stats", cli::commands::cmd_stats, {"--db", ""}},
        {"sleep", cli::commands::cmd_sleep, {"--db", ""}},
        {"sleep --restore", cli::commands::cmd_sleep, {"--restore", copy.string(), "--db", ""}},
        {"wiki, a last --db", cli::commands::cmd_wiki, {"--out", out.string(), "--db"}},
        {"export", cli::commands::io::cmd_export, {"--db", "", out.string()}},
        {"import", cli::commands::io::cmd_import, {"--db", "", copy.string()}},
        {"commit", cli::commands::git::cmd_commit, {"-m", "x", "--db", ""}},
        {"log", cli::commands::git::cmd_log, {"--db", ""}},
        {"checkout", cli::commands::git::cmd_checkout, {"--db", "", "0123abcd"}},
        {"push", cli::commands::git::cmd_push, {"--db", "", "origin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream o, e;
        const cli::CommandResult r = c.run(c.words, cli::Io{o, e});
        // The refusal comes back in the result, and standard output stays empty.
        ASSERT_TRUE(r.error());
        EXPECT_EQ(r.error()->to_string(), cli::kDbPathEmpty);
        EXPECT_EQ(o.str(), "");
    }
    // This is the destination given to both wiki and export.
    EXPECT_FALSE(fs::exists(out));
    // A relative path, so it is looked up in the directory the tests run from, which must not
    // already hold a .qv entry.
    EXPECT_FALSE(fs::exists(".qv"));
}

}  // namespace
