/*
 * Exercises the settings file from its text form up to the commands that use it. The plain tests
 * cover parsing pairs, masking secrets and the JSON encoding; the fixture tests point
 * QUORVEL_CONFIG at a temporary path, change the file through write_config or run_command, and
 * then compare the bytes, mode, lookups and messages that result. Refusals matter as much as
 * writes here: each refused case also checks that what was on disk is still there. Lookups cache
 * the file by path, so tests that plant new contents and then look a key up switch to a path not
 * used before.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands/config_cmds.h"
#include "cli/dispatch.h"
#include "corelib/config/config.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

// Returns the exact bytes, with no newline translation. A file that cannot be opened gives an
// empty string, the same as an empty file, so callers that need to tell these apart must check for
// existence separately.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole content. The parent directory must already exist, since a failed open is not
// reported; the stream closes on return, so the next reader sees all of the text.
void spit(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Gives the permission bits alone, or 0 when stat fails, so a missing file cannot pass for one
// with mode 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// A fresh QUORVEL_CONFIG under a temporary directory for one test.
class CliConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The "nested" directory is not made here, so the first write has to create it, and a
        // refused write can be shown to have created nothing.
        path_ = dir_ / "nested" / "config.json";
        ::setenv("QUORVEL_CONFIG", path_.c_str(), 1);
        // Clears the known keys from the environment so that nothing exported by the shell running
        // the tests can reach a case.
        for (auto k : cli::kConfigKeys) ::unsetenv(std::string(k).c_str());
    }
    void TearDown() override { ::unsetenv("QUORVEL_CONFIG"); }
    const qv::testing::TempDir tmp_{"qv-cli-config-"};
    // Initialised from tmp_, so it must stay declared after it: members are initialised in order
    // of declaration.
    const fs::path& dir_ = tmp_.path();
    fs::path path_;
};

TEST(CliConfig, ParsePairs) {
    struct Case {
        std::vector<std::string> words;
        std::vector<cli::ConfigPair> pairs;
        std::string error;
    };
    // The split is at the first '=', so the URL keeps its own "a=b&c=d". Spaces stay on both
    // sides, an empty value is allowed but an empty key is not, and repeated keys are all kept in
    // order. One bad word fails the whole list, and the first one is named: "novalue", not the
    // later "=x".
    const Case cases[] = {
        {{"QUORVEL_LLM_MODEL=m"}, {{"QUORVEL_LLM_MODEL", "m"}}, ""},
        {{"K="}, {{"K", ""}}, ""},
        {{"K=https://x/?a=b&c=d"}, {{"K", "https://x/?a=b&c=d"}}, ""},
        {{" K = v "}, {{" K ", " v "}}, ""},
        {{"A=1", "A=2"}, {{"A", "1"}, {"A", "2"}}, ""},
        {{"A=1", "novalue", "=x"}, {}, "invalid KEY=VALUE pair: novalue"},
        {{"=v"}, {}, "invalid KEY=VALUE pair: =v"},
        {{""}, {}, "invalid KEY=VALUE pair: "},
        {{"A=1", "K=t\xFF"}, {}, "value of K is not valid UTF-8: t\\xff"},
    };
    for (const auto& c : cases) {
        auto got = cli::parse_pairs(c.words);
        // An empty error marks a row that must parse.
        if (c.error.empty()) {
            ASSERT_TRUE(got.ok()) << got.error().to_string();
            EXPECT_EQ(*got, c.pairs);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().to_string(), c.error);
        }
    }
}

TEST(CliConfig, DisplayMasksSecrets) {
    struct Case {
        const char* name;
        const char* value;
        const char* shown;
    };
    // Up to four leading characters of a secret are shown, counted as characters and not bytes:
    // five two-byte letters show four of them, which is eight bytes. An empty secret still prints
    // as "***", while other names show their value unchanged. QUORVEL_TOKENS_FILE holds a path and
    // is not masked, despite the word in its name.
    const Case cases[] = {
        {"QUORVEL_LLM_KEY", "abcdefgh", "abcd***"},
        {"QUORVEL_LLM_KEY", "abcde", "abcd***"},
        // Four characters or fewer would be shown whole by a prefix.
        {"QUORVEL_LLM_KEY", "abcd", "***"},
        {"QUORVEL_EMBED_KEY", "ab", "***"},
        {"QUORVEL_EMBED_KEY", "", "***"},
        {"QUORVEL_HTTP_AUTH_TOKEN", "tok-123456", "tok-***"},
        {"QUORVEL_HTTP_AUTH_TOKEN", "\xc3\xa9\xc3\xa8\xc3\xaa\xc3\xab\xc3\xae", "\xc3\xa9\xc3\xa8\xc3\xaa\xc3\xab***"},
        {"QUORVEL_TOKENS_FILE", "/etc/tokens.json", "/etc/tokens.json"},
        {"QUORVEL_LLM_MODEL", "m", "m"},
        {"QUORVEL_LLM_API", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::display_value(c.name, c.value), c.shown) << c.name << "=" << c.value;
}

TEST(CliConfig, EncodeAndReadBack) {
    EXPECT_EQ(cli::encode_config({}), "{}");
    EXPECT_EQ(cli::encode_config({{"QUORVEL_LLM_MODEL", "m"}}), "{\n  \"QUORVEL_LLM_MODEL\": \"m\"\n}");
    EXPECT_EQ(cli::encode_config({{"K", "q\"b\\\b\t\n\f\r\x01\x7f\xc3\xa9"}}),
              "{\n  \"K\": \"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\x7f\xc3\xa9\"\n}");

    const qv::testing::TempDir tmp("qv-cli-read-");
    fs::path f = tmp / "c.json";
    struct Case {
        const char* text;
        config::SettingsMap map;
    };
    // Only members whose value is a string survive, so the first row keeps A and drops the number,
    // null, array and object. Text that is not exactly one JSON object gives an empty map, not an
    // error.
    const Case cases[] = {
        {"{\"A\":\"1\",\"B\":2,\"C\":null,\"D\":[\"x\"],\"E\":{}}", {{"A", "1"}}},
        {"  {\n\"A\" : \"x\\u00e9\" }\n", {{"A", "x\xc3\xa9"}}},
        {"{\"A\":\"1\"} trailing", {}},
        {"[\"A\"]", {}},
        {"not json", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        spit(f, c.text);
        EXPECT_EQ(config::read_file(f), c.map) << c.text;
    }
    // A missing file reads as no settings, just like an empty one.
    EXPECT_EQ(config::read_file(tmp / "absent.json"), config::SettingsMap{});
    // Escapes written by encode_config must come back as the same bytes, here a quote, a newline,
    // a control character and a three-byte character.
    config::SettingsMap round = {{"A", "a\"\n\x02"}, {"B", "\xe2\x9c\x85"}};
    spit(f, cli::encode_config(round));
    EXPECT_EQ(config::read_file(f), round);
}

TEST_F(CliConfigFile, WritesPrivatelyAndAppliesPairsInOrder) {
    // An existing world-readable file ends private after the write.
    fs::create_directories(path_.parent_path());
    // Starts with one key to be removed, one to be replaced, and a member X whose value is a
    // number.
    spit(path_, "{\"QUORVEL_LLM_API\":\"http://a\",\"QUORVEL_LLM_KEY\":\"old\",\"X\":1}");
    ::chmod(path_.c_str(), 0644);

    // Pairs apply from left to right, so k2 replaces k1. An empty value removes the key, which
    // drops the old QUORVEL_LLM_API, and removing QUORVEL_EMBED_API, which was not set, is no
    // error.
    Status st = cli::write_config({{"QUORVEL_LLM_KEY", "k1"},
                                   {"QUORVEL_LLM_MODEL", "m"},
                                   {"QUORVEL_LLM_KEY", "k2"},
                                   {"QUORVEL_LLM_API", ""},
                                   {"QUORVEL_EMBED_API", ""}});
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_EQ(mode_of(path_), 0600u);
    EXPECT_EQ(config::read_file(path_), (config::SettingsMap{{"QUORVEL_LLM_KEY", "k2"}, {"QUORVEL_LLM_MODEL", "m"}}));
    // The process that wrote the file sees the new values at once, and a removed key is absent
    // rather than an empty string.
    EXPECT_EQ(config::setting("QUORVEL_LLM_KEY"), std::optional<std::string>("k2"));
    EXPECT_EQ(config::setting("QUORVEL_LLM_API"), std::nullopt);
    // No temporary sibling is left behind; only the file and its lock.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(path_.parent_path())) ++entries;
    EXPECT_EQ(entries, 2u);

    ASSERT_TRUE(cli::write_config({{"QUORVEL_LLM_KEY", ""}, {"QUORVEL_LLM_MODEL", ""}}).ok());
    // Removing the last keys leaves an empty object, not a missing file. The exact text also shows
    // that the numeric X was not carried over, which the read_file comparison above cannot show
    // because it skips values that are not strings.
    EXPECT_EQ(slurp(path_), "{}");
    EXPECT_EQ(mode_of(path_), 0600u);
}

TEST_F(CliConfigFile, RereadsFileChangedByAnotherWriter) {
    ASSERT_TRUE(cli::write_config({{"QUORVEL_LLM_MODEL", "m"}}).ok());
    // Another process adds a key after this process cached the file.
    spit(path_, "{\"QUORVEL_LLM_MODEL\":\"m\",\"QUORVEL_EMBED_MODEL\":\"e\"}");
    ASSERT_TRUE(cli::write_config({{"QUORVEL_LLM_API", "http://x"}}).ok());
    // The new key is merged into the file as it stands now. Merging into the contents remembered
    // from the first write would lose QUORVEL_EMBED_MODEL.
    EXPECT_EQ(config::read_file(path_),
              (config::SettingsMap{
                  {"QUORVEL_LLM_MODEL", "m"}, {"QUORVEL_EMBED_MODEL", "e"}, {"QUORVEL_LLM_API", "http://x"}}));
}

TEST_F(CliConfigFile, RefusedWritesChangeNothing) {
    // The first pair is valid, but the lower-case name in the second sinks the whole call: key
    // names match by case, and no part of a refused list is applied.
    auto st = cli::write_config({{"QUORVEL_LLM_MODEL", "m"}, {"quorvel_llm_key", "x"}});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(),
              "unknown config key quorvel_llm_key (allowed: QUORVEL_EMBED_API, QUORVEL_EMBED_KEY, "
              "QUORVEL_EMBED_MODEL, QUORVEL_LLM_API, QUORVEL_LLM_KEY, QUORVEL_LLM_MODEL, "
              "QUORVEL_HTTP_TIMEOUT_SECS, QUORVEL_HTTP_AUTH_TOKEN, QUORVEL_TOKENS_FILE)");
    // Names are checked before the directory is made, so even "nested" does not exist.
    EXPECT_FALSE(fs::exists(path_.parent_path()));

    // A directory that cannot be created: its would-be parent is a file.
    fs::create_directories(dir_);
    spit(dir_ / "plain", "x");
    ::setenv("QUORVEL_CONFIG", (dir_ / "plain" / "config.json").c_str(), 1);
    st = cli::write_config({{"QUORVEL_LLM_MODEL", "m"}});
    ASSERT_FALSE(st.ok());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The system's own reason after the colon is left open.
    EXPECT_EQ(st.error().to_string().rfind("mkdir " + (dir_ / "plain").string() + ": ", 0), 0u)
        << st.error().to_string();
}

// What lies at the lock's name beside the settings file and is no lock
// file of this system's is left as it is, nothing is made through it, and
// the write is refused with the reason: the settings stay as they were.
TEST_F(CliConfigFile, ALockPlantedBesideTheSettingsIsLeftAsItIs) {
    ASSERT_TRUE(cli::write_config({{"QUORVEL_LLM_MODEL", "m"}}).ok());
    const fs::path lock = path_.string() + ".lock";
    const fs::path notes = dir_ / "notes.txt";
    // The first write made a real lock file; it has to go so that each case can plant its own
    // entry under that name.
    fs::remove(lock);
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string why;
    };
    // The last column is the reason that follows the lock's path in the message. In the dangling
    // case, opening the lock with creation through the link would make "nowhere", which is looked
    // for after each write.
    const std::vector<Case> cases = {
        {"a link to a file", [&] { fs::create_symlink(notes, lock); }, "is a symbolic link"},
        {"a dangling link", [&] { fs::create_symlink(dir_ / "nowhere", lock); }, "is a symbolic link"},
        {"a hard link", [&] { fs::create_hard_link(notes, lock); }, "has other names"},
        {"a file with bytes", [&] { spit(lock, "a user's notes"); }, "holds bytes this system did not write"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, "is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restored in each round because the link cases need an existing target, and the check
        // below compares its bytes.
        spit(notes, "a user's notes");
        c.plant();
        const std::string settings = slurp(path_);
        Status st = cli::write_config({{"QUORVEL_LLM_MODEL", "changed"}});
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().to_string(), fmt::format("write {}: {} {}", path_.string(), lock.string(), c.why));
        EXPECT_EQ(slurp(path_), settings);
        // The notes share their data with the lock in the link cases, so a write or truncation
        // through the lock would show here.
        EXPECT_EQ(slurp(notes), "a user's notes");
        EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
        // Removes the planted entry only; for a link the target stays.
        fs::remove(lock);
    }
    // With nothing planted the same write goes through, so it was the planted entries that caused
    // the refusals, and they leave no lasting effect.
    ASSERT_TRUE(cli::write_config({{"QUORVEL_LLM_MODEL", "changed"}}).ok());
}

TEST_F(CliConfigFile, CommandsAndExitCodes) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err_prefix;
    };
    const std::string p = path_.string();
    // The rows run in order on one settings file, so getconfig at the end reports what the earlier
    // setconfig stored. Badly formed words exit with 2, while an unknown key exits with 1. The
    // count in "wrote 3 key(s)" is of pairs given, not of distinct keys: QUORVEL_LLM_MODEL appears
    // twice, and its last value, n, is the one listed.
    const Case cases[] = {
        {{"config-path", "ignored"}, 0, p + "\n", ""},
        {{"setconfig"}, 2, "", "setconfig needs at least one KEY=VALUE pair\nquorvel — config management\nUSAGE:\n"},
        {{"setconfig", "QUORVEL_LLM_MODEL=m", "oops"}, 2, "", "invalid KEY=VALUE pair: oops\n"},
        {{"setconfig", "NOPE=1"}, 1, "", "unknown config key NOPE (allowed: "},
        {{"setconfig", "QUORVEL_LLM_KEY=abcdefgh", "QUORVEL_LLM_MODEL=m", "QUORVEL_LLM_MODEL=n"},
         0,
         "wrote 3 key(s) to " + p + "\n",
         ""},
        // Refused whole: the model below stays the one written above.
        {{"setconfig", "QUORVEL_LLM_API=http://h/v1", "QUORVEL_LLM_MODEL=m\xC3"},
         2,
         "",
         "value of QUORVEL_LLM_MODEL is not valid UTF-8: m\\xc3\n"},
        {{"getconfig", "ignored"},
         0,
         "config file: " + p +
             "\n"
             "QUORVEL_EMBED_API=(unset)\nQUORVEL_EMBED_KEY=(unset)\nQUORVEL_EMBED_MODEL=(unset)\n"
             "QUORVEL_LLM_API=(unset)\nQUORVEL_LLM_KEY=abcd***\nQUORVEL_LLM_MODEL=n\n"
             "QUORVEL_HTTP_TIMEOUT_SECS=(unset)\nQUORVEL_HTTP_AUTH_TOKEN=(unset)\nQUORVEL_TOKENS_FILE=(unset)\n",
         ""},
    };
    for (const auto& c : cases) {
        std::ostringstream out, err;
        EXPECT_EQ(cli::run_command(c.args, {out, err}), c.code) << c.args[0];
        EXPECT_EQ(out.str(), c.out);
        // Any text starts with an empty prefix, so rows that expect silence need an exact
        // comparison.
        if (c.err_prefix.empty()) {
            EXPECT_EQ(err.str(), "");
        } else {
            EXPECT_EQ(err.str().rfind(c.err_prefix, 0), 0u) << err.str();
        }
    }
}

}  // namespace

// A settings file written by hand that gives no settings is never written
// over (it may hold the admin token and more), and getconfig says why it
// gives none; neither quotes what the file holds.
TEST_F(CliConfigFile, FileThatGivesNoSettingsIsNamedAndKeptWhole) {
    const std::string p = path_.string();
    const std::string token = "s3cret-admin-token";
    struct Case {
        const char* what;
        std::string content;  // of the file; a directory when null
        // This flag alone decides that a directory is made at the settings path; content is then
        // not used.
        bool directory;
        std::string why;  // after the path; empty when the file is as good as no file
    };
    // Lines, columns and bytes count from 1. In the open string, the quote before the token is
    // column 25, its 18 characters fill columns 26 to 43, and the raw newline is the error at 44.
    // With the closing quote at 44, the brace at 45 and a space at 46, the stray x is at 47. The
    // bad UTF-8 byte comes straight after the opening quote, at byte 26.
    const Case cases[] = {
        {"a typo", "{not json", false, "does not parse: invalid JSON at line 1, column 3"},
        {"an object left open",
         "{\n  \"QUORVEL_ADMIN_TOKEN\": \"" + token + "\",\n  \"QUORVEL_SYNC_ROOT\": \"/srv/sync\"\n", false,
         "does not parse: invalid JSON at line 4, column 1"},
        {"a string left open", "{\"QUORVEL_ADMIN_TOKEN\": \"" + token + "\n}", false,
         "does not parse: invalid JSON at line 1, column 44"},
        {"text after the object", "{\"QUORVEL_ADMIN_TOKEN\": \"" + token + "\"} x", false,
         "does not parse: invalid JSON at line 1, column 47"},
        {"a byte-order mark", "\xEF\xBB\xBF{\"QUORVEL_LLM_MODEL\": \"m\"}", false,
         "does not parse: invalid JSON at line 1, column 1"},
        {"an array", "[\"" + token + "\"]", false, "does not parse: not a JSON object"},
        {"a string", "\"" + token + "\"", false, "does not parse: not a JSON object"},
        {"bytes that are not UTF-8", "{\"QUORVEL_ADMIN_TOKEN\": \"\xFF" + token + "\"}", false,
         "does not parse: invalid UTF-8 at byte 26"},
        {"a directory", "", true, "cannot be read: Is a directory"},
        // Nothing in it to lose: written over as a missing file would be.
        {"an empty file", "", false, ""},
        {"blanks only", " \n\t\r\n", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the previous case's file, directory and lock, so each case starts from its own
        // content alone.
        fs::remove_all(path_.parent_path());
        fs::create_directories(path_.parent_path());
        if (c.directory) {
            fs::create_directory(path_);
        } else {
            spit(path_, c.content);
        }
        std::ostringstream out, err;
        const int set = cli::run_command({"setconfig", "QUORVEL_LLM_MODEL=m3"}, {out, err});
        if (c.why.empty()) {
            EXPECT_EQ(set, 0) << err.str();
            // The exact text shows that the blanks are replaced, not added to.
            EXPECT_EQ(slurp(path_), "{\n  \"QUORVEL_LLM_MODEL\": \"m3\"\n}");
            continue;
        }
        EXPECT_EQ(set, 1);
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(err.str(), p + " " + c.why + " — refusing to overwrite\n");
        if (c.directory) {
            EXPECT_TRUE(fs::is_directory(path_));
        } else {
            EXPECT_EQ(slurp(path_), c.content);
        }

        // A fresh path, so the lookups read the file again.
        ::setenv("QUORVEL_CONFIG", (dir_ / "nested" / "." / "config.json").c_str(), 1);
        std::ostringstream listed, why;
        EXPECT_EQ(cli::run_command({"getconfig"}, {listed, why}), 0);
        // The message gives the path as it was set, with the "." left in, so it differs from p
        // although both name the same file.
        EXPECT_EQ(why.str(),
                  (dir_ / "nested" / "." / "config.json").string() + " " + c.why + " — its settings are ignored\n");
        // The value from the refused setconfig must not surface through the lookups either.
        EXPECT_EQ(listed.str().find("=m3"), std::string::npos);
        EXPECT_EQ(err.str().find(token), std::string::npos);
        ::setenv("QUORVEL_CONFIG", p.c_str(), 1);
    }
}

// A settings path that names no regular file is never read (a FIFO without
// a writer would block every command, /dev/zero would never end): lookups
// ignore it, getconfig names it, setconfig refuses it and makes nothing
// beside it. A link is what it names: to a regular file it is that file,
// and a dangling one is a missing file, which setconfig creates.
TEST_F(CliConfigFile, SettingsPathThatIsNoRegularFileIsNamedAndIgnored) {
    // kNothing means that the test makes nothing at the target: either it is a device that already
    // exists, or the link is meant to dangle.
    enum class Kind { kFifo, kDirectory, kSocket, kRegular, kNothing };
    struct Case {
        const char* what;
        Kind kind;           // what stands at `target` (made in the case's directory)
        const char* device;  // a device to name instead, when not null
        bool link;           // the settings path is a link to the target
        std::string why;     // after "cannot be read: "; empty for a file read as one
    };
    const Case cases[] = {
        {"a FIFO", Kind::kFifo, nullptr, false, "not a regular file (a FIFO)"},
        {"a directory", Kind::kDirectory, nullptr, false, "Is a directory"},
        {"a socket", Kind::kSocket, nullptr, false, "not a regular file (a socket)"},
        {"/dev/null", Kind::kNothing, "/dev/null", false, "not a regular file (a character device)"},
        {"/dev/zero", Kind::kNothing, "/dev/zero", false, "not a regular file (a character device)"},
        {"a link to a FIFO", Kind::kFifo, nullptr, true, "not a regular file (a FIFO)"},
        {"a link to a directory", Kind::kDirectory, nullptr, true, "Is a directory"},
        {"a link to a socket", Kind::kSocket, nullptr, true, "not a regular file (a socket)"},
        {"a link to /dev/zero", Kind::kNothing, "/dev/zero", true, "not a regular file (a character device)"},
        {"a link to a regular file", Kind::kRegular, nullptr, true, ""},
        {"a dangling link", Kind::kNothing, nullptr, true, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A directory for each case gives a settings path not seen before, so lookups cannot
        // answer from an earlier case.
        const fs::path dir = dir_ / fmt::format("case{}", n++);
        fs::create_directories(dir);
        const fs::path target = c.device ? fs::path(c.device) : dir / "target";
        int socket_fd = -1;
        switch (c.kind) {
            case Kind::kFifo: ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); break;
            case Kind::kDirectory: fs::create_directory(target); break;
            case Kind::kSocket: {
                socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                // sun_path is a fixed array. The strict comparison leaves room for the terminating
                // null that strcpy adds, so a temporary directory with a very long name stops the
                // test here instead of overrunning the array.
                ASSERT_LT(target.string().size(), sizeof(addr.sun_path));
                std::strcpy(addr.sun_path, target.c_str());
                // Binding is what creates the socket entry in the file system; nothing has to
                // listen on it.
                ASSERT_EQ(::bind(socket_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
                break;
            }
            case Kind::kRegular: spit(target, "{\"QUORVEL_LLM_MODEL\": \"m1\"}"); break;
            case Kind::kNothing: break;
        }
        fs::path settings = target;
        if (c.link) {
            settings = dir / "config.json";
            fs::create_symlink(target, settings);
        }
        ::setenv("QUORVEL_CONFIG", settings.c_str(), 1);
        const std::string p = settings.string();

        // True for the link to a regular file and for the dangling link: both count as usable
        // settings files, one with content and one yet to be made.
        const bool file = c.why.empty();
        EXPECT_EQ(config::setting("QUORVEL_LLM_MODEL"),
                  c.kind == Kind::kRegular ? std::optional<std::string>("m1") : std::nullopt);
        std::ostringstream listed, named;
        EXPECT_EQ(cli::run_command({"getconfig"}, {listed, named}), 0);
        EXPECT_EQ(named.str(), file ? "" : p + " cannot be read: " + c.why + " — its settings are ignored\n");
        EXPECT_NE(
            listed.str().find(c.kind == Kind::kRegular ? "QUORVEL_LLM_MODEL=m1\n" : "QUORVEL_LLM_MODEL=(unset)\n"),
            std::string::npos);

        std::ostringstream out, err;
        const int set = cli::run_command({"setconfig", "QUORVEL_LLM_KEY=k2"}, {out, err});
        if (file) {
            // The file the link names is written; the link stays.
            EXPECT_EQ(set, 0) << err.str();
            EXPECT_TRUE(fs::is_symlink(settings));
            // The result is read at the target, not through the link. An existing file keeps m1
            // and gains k2; the dangling link's target is created with k2 alone.
            EXPECT_EQ(config::read_file(target),
                      c.kind == Kind::kRegular
                          ? (config::SettingsMap{{"QUORVEL_LLM_MODEL", "m1"}, {"QUORVEL_LLM_KEY", "k2"}})
                          : (config::SettingsMap{{"QUORVEL_LLM_KEY", "k2"}}));
        } else {
            EXPECT_EQ(set, 1);
            EXPECT_EQ(out.str(), "");
            EXPECT_EQ(err.str(), p + " cannot be read: " + c.why + " — refusing to overwrite\n");
            struct stat st {};
            // lstat looks at the entry itself, so a target that had been swapped for a regular
            // file would show. The comparisons below hold both ways: the type must be present in
            // its own cases and absent in the others.
            ASSERT_EQ(::lstat(target.c_str(), &st), 0);
            EXPECT_EQ(c.kind == Kind::kDirectory, S_ISDIR(st.st_mode));
            EXPECT_EQ(c.kind == Kind::kFifo, S_ISFIFO(st.st_mode));
            EXPECT_EQ(c.device != nullptr, S_ISCHR(st.st_mode));
            // The lock would stand beside the target the link names, which for a device would be
            // in /dev.
            EXPECT_FALSE(fs::exists(target.string() + ".lock"));
            if (c.link) {
                EXPECT_TRUE(fs::is_symlink(settings));
            }
        }
        if (socket_fd >= 0) ::close(socket_fd);
    }
}
