/*
 * Covers how the command line picks and opens its database, and how it matches a command word. The
 * path tests set QUORVEL_DB and HOME through EnvVar, whose destructor puts the old values back, so
 * rows and tests do not affect each other. The opening test works in a temporary directory and
 * separates the calls that demand an existing folder from those that make it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/commands/db_path.h"
#include "cli/dispatch.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

using namespace qv;

// Sets or unsets one environment variable for the scope, restoring it after.
class EnvVar {
public:
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied before the change, because setenv and unsetenv may invalidate
        // the pointer getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // A variable that was unset is unset again rather than left empty; the path code tested here
    // treats the two differently for HOME.
    ~EnvVar() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object, as the string literals used
    // here do.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(CliDbPath, DefaultFromEnvironment) {
    struct Case {
        std::optional<std::string> db;
        std::optional<std::string> home;
        std::string path;
    };
    // A usable QUORVEL_DB is taken as written: relative paths stay relative and "~" is not
    // expanded. Otherwise the path is built under HOME, where a trailing slash is not doubled, an
    // empty value gives a relative path, and an unset one gives "./".
    const Case cases[] = {
        {"/data/m.db", "/home/u", "/data/m.db"},
        {"rel/m.db", "/home/u", "rel/m.db"},
        {"~/m.db", "/home/u", "~/m.db"},
        // An empty QUORVEL_DB would open a throwaway temporary database.
        {"", "/home/u", "/home/u/.local/share/quorvel/quorvel.db"},
        {std::nullopt, "/home/u", "/home/u/.local/share/quorvel/quorvel.db"},
        {std::nullopt, "/home/u/", "/home/u/.local/share/quorvel/quorvel.db"},
        {std::nullopt, "", ".local/share/quorvel/quorvel.db"},
        {std::nullopt, std::nullopt, "./.local/share/quorvel/quorvel.db"},
        // Values that are not UTF-8 count as unset.
        {"/d\xFF.db", "/home/u", "/home/u/.local/share/quorvel/quorvel.db"},
        {std::nullopt, "/home/\xFF", "./.local/share/quorvel/quorvel.db"},
    };
    for (const auto& c : cases) {
        EnvVar db("QUORVEL_DB", c.db);
        EnvVar home("HOME", c.home);
        EXPECT_EQ(cli::default_db_path().string(), c.path)
            << c.db.value_or("<unset>") << " " << c.home.value_or("<unset>");
    }
    EnvVar db("QUORVEL_DB", "/d.db");
    // QUORVEL_DB counts only when no path is given; an explicit one wins.
    EXPECT_EQ(cli::db_path_or_default(std::nullopt).string(), "/d.db");
    EXPECT_EQ(cli::db_path_or_default(std::string("x.db")).string(), "x.db");
}

TEST(CliDbPath, UnusableEnvironmentIsRefused) {
    struct Case {
        std::optional<std::string> db;
        std::string_view error;  // empty: accepted
    };
    // An empty or non-UTF-8 value is an error here, although default_db_path passes over the same
    // values and uses the default.
    const Case cases[] = {
        {std::nullopt, ""},
        {"/data/m.db", ""},
        {"", cli::kDbEnvEmpty},
        {"bad\xFF.db", cli::kDbEnvNotUtf8},
        {"/d/\xC3", cli::kDbEnvNotUtf8},
    };
    for (const auto& c : cases) {
        EnvVar db("QUORVEL_DB", c.db);
        Status st = cli::check_db_env();
        EXPECT_EQ(st.ok() ? std::string() : st.error().to_string(), c.error) << c.db.value_or("<unset>");
    }
}

TEST(CliDbPath, OpeningCreatesNoDirectoryUnlessAsked) {
    namespace fs = std::filesystem;
    const qv::testing::TempDir tmp("qv-dbpath-");
    const fs::path db = tmp / "a" / "b" / "q.db";
    auto bare = store::CausalStore::open(db);
    ASSERT_FALSE(bare.ok());
    EXPECT_EQ(bare.error().to_string(),
              db.string() + ": the folder " + db.parent_path().string() + " does not exist: make it first");
    // Not even the first missing level may be left behind by a failed open.
    EXPECT_FALSE(fs::exists(tmp / "a"));
    EXPECT_FALSE(cli::open_store(db).ok());
    EXPECT_FALSE(fs::exists(tmp / "a"));
    // Makes both missing levels, after which the open that failed above succeeds.
    ASSERT_TRUE(cli::ensure_parent_dir(db).ok());
    ASSERT_TRUE(cli::ensure_parent_dir(db).ok());  // an existing directory is fine
    EXPECT_TRUE(cli::open_store(db).ok());
    EXPECT_TRUE(fs::is_regular_file(db));
    // A command on the user's memory makes the directory itself.
    const fs::path fresh = tmp / "c" / "d" / "q.db";
    EXPECT_TRUE(cli::open_or_create_store(fresh).ok());
    EXPECT_TRUE(fs::is_regular_file(fresh));
    EXPECT_TRUE(cli::open_or_create_store(fresh).ok());  // and opens it again as it stands
}

TEST(CliDispatch, CommandWordsMatchExactly) {
    for (const char* w : {"help", "-h", "--help"}) EXPECT_NE(cli::find_command(w), nullptr) << w;
    // There is no trimming, case folding or prefix matching. The word setconfig is not found by
    // this lookup, though run_command accepts it.
    for (const char* w : {"HELP", "Help", "help ", " help", "", "--version", "-H", "hel", "helpx", "setconfig"}) {
        EXPECT_EQ(cli::find_command(w), nullptr) << "'" << w << "'";
    }
}

}  // namespace
