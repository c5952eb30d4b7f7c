// Settings lookup: environment first, then the string members of the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "corelib/config/config.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Sets or unsets environment variables for one scope and restores them.
class EnvGuard {
public:
    // Remembers the value only on the first call for a name, so a test may change one variable
    // several times and still get the original back. The old text is copied at once, because the
    // pointer from getenv may not survive the setenv below.
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    ~EnvGuard() {
        // A saved nullopt means the variable was unset before, so it is removed again instead of
        // being set to an empty string.
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Creates the parent directories first. The unnamed stream closes at the end of its statement, so
// a lookup right after the call sees the full text.
void write_file(const fs::path& p, const std::string& body) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
}

// One name serves as both the environment variable and the member of the file, so each case can
// show which source wins.
constexpr const char* kName = "QUORVEL_TEST_SETTING";

TEST(Config, SettingComesFromTheEnvironmentThenFromStringMembersOfTheFile) {
    struct Case {
        const char* what;
        std::optional<std::string> file;  // nullopt: no file
        std::optional<std::string> env;   // nullopt: unset
        std::optional<std::string> expected;
    };
    const std::string n = kName;
    // An empty variable falls through to the file, while a single blank is a value and is returned
    // untrimmed. From the file, only top-level string members count: 30 is ignored but "30" is
    // kept, and a nested string is not found. A file that is not one clean UTF-8 JSON object
    // yields nothing at all, even when the wanted member comes before the damage.
    const Case cases[] = {
        {"file string", "{\"" + n + "\": \"deepseek-chat\"}", std::nullopt, "deepseek-chat"},
        {"empty env falls back to the file", "{\"" + n + "\": \"from-file\"}", "", "from-file"},
        {"env blank wins, file not read", "{\"" + n + "\": \"from-file\"}", " ", " "},
        {"env wins over the file", "{\"" + n + "\": \"from-file\"}", "from-env", "from-env"},
        {"number member ignored", "{\"" + n + "\": 30}", std::nullopt, std::nullopt},
        {"numeric string kept", "{\"" + n + "\": \"30\"}", std::nullopt, "30"},
        {"bool, null, array, object ignored",
         "{\"" + n + "\": true, \"" + n + "x\": null, \"a\": [1], \"o\": {\"" + n + "\": \"deep\"}}", std::nullopt,
         std::nullopt},
        {"later duplicate wins", "{\"" + n + "\": \"first\", \"" + n + "\": \"second\"}", std::nullopt, "second"},
        {"empty string is a value", "{\"" + n + "\": \"\"}", std::nullopt, ""},
        {"escapes resolved, no trimming", "{\"" + n + "\": \" a\\tb\\u00e9 \"}", std::nullopt, " a\tb\xC3\xA9 "},
        {"surrounding JSON white space", " \r\n\t{\"" + n + "\": \"v\"}\n ", std::nullopt, "v"},
        {"name is case-sensitive", "{\"quorvel_test_setting\": \"v\"}", std::nullopt, std::nullopt},
        {"array file", "[{\"" + n + "\": \"v\"}]", std::nullopt, std::nullopt},
        {"empty file", "", std::nullopt, std::nullopt},
        {"text after the object", "{\"" + n + "\": \"v\"} x", std::nullopt, std::nullopt},
        {"second object after the first", "{\"" + n + "\": \"v\"}{}", std::nullopt, std::nullopt},
        {"not UTF-8", "{\"" + n + "\": \"v\", \"k\": \"\xFF\xFE\"}", std::nullopt, std::nullopt},
        {"malformed", "{\"" + n + "\": \"v\",}", std::nullopt, std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF{\"" + n + "\": \"v\"}", std::nullopt, std::nullopt},
        {"no file", std::nullopt, std::nullopt, std::nullopt},
    };
    const qv::testing::TempDir tmp("qv-config-");
    const fs::path dir = tmp.path();
    int i = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Lives for one pass of the loop, so the next case starts from the original environment.
        EnvGuard env;
        // A new path per case makes the cache read the file again.
        const fs::path file = dir / ("config-" + std::to_string(i++) + ".json");
        // The case without a file still points QUORVEL_CONFIG at a path, which then does not
        // exist.
        if (k.file) write_file(file, *k.file);
        env.set("QUORVEL_CONFIG", file.string());
        env.set(kName, k.env);
        // Compares optionals, so an empty string found in the file differs from no setting.
        EXPECT_EQ(qv::config::setting(kName), k.expected);
    }
}

TEST(Config, FileLocationFollowsQuorvelConfigThenHome) {
    struct Case {
        const char* what;
        std::optional<std::string> config_env;
        std::optional<std::string> home;
        std::string expected;
    };
    // An empty QUORVEL_CONFIG counts as unset, but an empty HOME does not: unset gives a path
    // starting with "./", empty gives one without it. An explicit path keeps its leading blank and
    // its "..".
    const Case cases[] = {
        {"explicit path taken unchanged", " /tmp/x/../c.json", "/home/u", " /tmp/x/../c.json"},
        {"empty QUORVEL_CONFIG uses HOME", "", "/home/u", "/home/u/.local/share/quorvel/config.json"},
        {"neither set: below the working directory", std::nullopt, std::nullopt, "./.local/share/quorvel/config.json"},
        {"empty HOME: bare relative path", std::nullopt, "", ".local/share/quorvel/config.json"},
        {"HOME not UTF-8 counts as unset", std::nullopt, "/home/\xFF", "./.local/share/quorvel/config.json"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EnvGuard env;
        env.set("QUORVEL_CONFIG", k.config_env);
        env.set("HOME", k.home);
        // Comparing fs::path values does not normalise them, so "./.local" and ".local" are
        // different here.
        EXPECT_EQ(qv::config::config_path(), fs::path(k.expected));
    }
}

// The steps depend on each other, because the cache remembers the path of the last lookup and what
// was found there.
TEST(Config, FileIsReadOncePerPathAndTheWriterKeepsTheCacheCurrent) {
    EnvGuard env;
    env.set(kName, std::nullopt);
    const qv::testing::TempDir tmp("qv-config-");
    const fs::path dir = tmp.path();
    const fs::path a = dir / "a.json", b = dir / "b.json";
    // Only b exists at first; a is left out so that the first lookup caches a missing file.
    write_file(b, "{\"" + std::string(kName) + "\": \"b\"}");

    env.set("QUORVEL_CONFIG", a.string());
    // Finding no file is cached like any other result, which the next lookup relies on.
    EXPECT_EQ(qv::config::setting(kName), std::nullopt);
    // Created after the first lookup: not seen while the path stays the same.
    write_file(a, "{\"" + std::string(kName) + "\": \"a\"}");
    EXPECT_EQ(qv::config::setting(kName), std::nullopt);
    // Switching the path reads again, and switching back too.
    env.set("QUORVEL_CONFIG", b.string());
    EXPECT_EQ(qv::config::setting(kName), "b");
    env.set("QUORVEL_CONFIG", a.string());
    // Returning to a reads the file written in the meantime, so one path is remembered at a time.
    EXPECT_EQ(qv::config::setting(kName), "a");
    // The writer installs what it wrote without another read.
    qv::config::install_written(a, {{kName, "written"}, {"OTHER", "x"}});
    // The file on disk still says "a", so this value can only come from what was installed.
    EXPECT_EQ(qv::config::setting(kName), "written");
    // The installed settings replace the cached ones whole; both entries are there and nothing
    // else.
    EXPECT_EQ(qv::config::load_config().size(), 2u);
}

}  // namespace
