// `cloud` against the sync stand-in of tests/support, whose scripted answers
// cover what a real server never sends (odd bodies, cut bodies, failures).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/snapshot_repo/state_dir.h"
#include "corelib/util/files.h"
#include "tests/cpp/cli_run_util.h"
#include "tests/cpp/graph_rows_util.h"
#include "tests/cpp/support/fake_server.h"
#include "tests/cpp/support/scoped_env.h"

namespace {

using namespace qv;
using nlohmann::json;
using qv::testing_cli::CliRun;
namespace fs = std::filesystem;

// Most word errors end with this block after their own first line. It has no final line break,
// because the word-error test adds the one that ends stderr.
const std::string kUsage =
    "Usage: quorvel cloud register <agent_id> <server-url> [--db P]\n"
    "       quorvel cloud list <server-url> [--db P]\n"
    "       quorvel cloud revoke <agent_id> <server-url> [--db P]";

// Members are built in the order declared, so the environment is set before the server starts, and
// url_ can be read only once server_ exists. GoogleTest makes a new fixture for each test, so
// request lists and configuration files do not carry over between tests.
class Cloud : public ::testing::Test {
protected:
    CliRun run(std::vector<std::string> words) {
        std::vector<std::string> args = {"cloud"};
        args.insert(args.end(), words.begin(), words.end());
        return testing_cli::run_cli(args);
    }
    // Runs `words` with "--db" and the fixture's database.
    CliRun run_db(std::vector<std::string> words) {
        // The flag goes last, so the words under test keep their positions.
        words.push_back("--db");
        words.push_back(dir_.db().string());
        return run(std::move(words));
    }
    // Derived through state_dir, so the tests look where that function puts the state of this
    // database.
    fs::path config_path() const { return cli::commands::git::state_dir(dir_.db()) / "config.json"; }
    // An unreadable file gives a null value, but malformed text makes json::parse throw. A test
    // that writes broken text must therefore compare the raw file.
    json config() const {
        auto text = files::read_file(config_path());
        return text.ok() ? json::parse(*text) : json();
    }
    // The state directory may not exist yet, so it is created first. The unnamed stream closes at
    // the end of its statement, which puts the whole text in the file before a command runs.
    void write_config(const std::string& text) const {
        fs::create_directories(config_path().parent_path());
        std::ofstream(config_path(), std::ios::binary) << text;
    }
    // Queues one answer of the stand-in.
    void answer(const char* method, int status, const std::string& body) {
        server_.script({{"method", method}, {"status", status}, {"body", body}});
    }
    json requests() { return server_.requests(); }

    // The blanks and line break around the admin token are there to be trimmed: the list test
    // expects exactly "Bearer adm". The second variable is unset so that a value from the caller's
    // shell cannot supply a token.
    qv::testing::ScopedEnv env_{{"QUORVEL_ADMIN_TOKEN", " adm \n"}, {"QUORVEL_HTTP_AUTH_TOKEN", std::nullopt}};
    qv::testing::FakeServer server_{"sync_standin.py", {}};
    const std::string url_ = server_.base_url();
    qv::testing_graph::TempDir dir_;
};

// The cases use the address of a running server, so an empty request list at the end shows that
// the words are checked before anything is sent.
TEST_F(Cloud, WordErrorsComeBeforeAnyRequest) {
    struct Case {
        std::vector<std::string> words;
        std::string err;
    };
    // "--db x.db" alone leaves no subcommand once the flag is taken out, hence the plain usage.
    // "--db=x.db" is not an accepted spelling. A revoke with one word takes it as the agent id and
    // misses the URL. Only the missing path after "--db" is reported without the usage block.
    const std::vector<Case> cases = {
        {{}, kUsage},
        {{"--db", "x.db"}, kUsage},
        {{"push"}, "unknown cloud subcommand: push (register|list|revoke)\n" + kUsage},
        {{"list", url_, "--verbose"}, "unknown flag: --verbose\n" + kUsage},
        {{"list", url_, "--db"}, "--db requires a path"},
        {{"--db=x.db", "list", url_}, "unknown flag: --db=x.db\n" + kUsage},
        {{"--", "list", url_}, "unknown flag: --\n" + kUsage},
        {{"list"}, "Usage: quorvel cloud list <server-url>\n" + kUsage},
        {{"register", "a1"}, "Usage: quorvel cloud register <agent_id> <server-url>\n" + kUsage},
        {{"revoke", url_}, "Usage: quorvel cloud revoke <agent_id> <server-url>\n" + kUsage},
    };
    for (const auto& c : cases) {
        CliRun r = run(c.words);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err + "\n");
    }
    EXPECT_TRUE(requests().empty());
    // Nothing is expected to listen on port 1, so the same well-formed words now reach the network
    // and fail there. Only the prefix is compared, since the rest describes the connection error.
    CliRun down = run({"list", "http://127.0.0.1:1"});
    EXPECT_EQ(down.code, 1);
    EXPECT_TRUE(down.err.starts_with("sync server unreachable: ")) << down.err;
}

TEST_F(Cloud, ListPrintsWhatTheServerAnswers) {
    struct Case {
        std::string body;
        std::string out;
    };
    // Only the boolean true counts as provisioned, so "yes" prints "none". An absent or non-string
    // id prints "?". An "agents" member that is not an array, or a body that is not an object,
    // reads as an empty list instead of an error.
    const std::vector<Case> cases = {
        {R"({"agents":[{"agent_id":"a1","has_token":true},{"has_token":"yes"},{"agent_id":7,"has_token":false}]})",
         "agents on " + url_ + ":\n  a1 (token: provisioned)\n  ? (token: none)\n  ? (token: none)\n"},
        {R"({"agents":[]})", "(no agents registered on " + url_ + ")\n"},
        {R"({"agents":{"a1":true}})", "(no agents registered on " + url_ + ")\n"},
        {"[]", "(no agents registered on " + url_ + ")\n"},
    };
    for (const auto& c : cases) {
        answer("GET", 200, c.body);
        // Both trailing slashes must go: the path below is "/agents" and the output shows the
        // address without them.
        CliRun r = run({"list", url_ + "//"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
    const json sent = requests();
    // Stops the test here if a request is missing, so the index below stays in range.
    ASSERT_EQ(sent.size(), cases.size());
    EXPECT_EQ(sent[0]["path"], "/agents");
    EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer adm");

    // JSON of the wrong shape lists as empty, but text that is no JSON at all fails the command
    // even with status 200.
    answer("GET", 200, "not json");
    CliRun bad = run({"list", url_});
    EXPECT_EQ(bad.code, 1);
    EXPECT_TRUE(bad.err.starts_with("error decoding response body")) << bad.err;
}

TEST_F(Cloud, RefusalsShowTheStatusAndABodyExcerpt) {
    const std::string long_body(300, 'x');
    struct Case {
        std::vector<std::string> words;
        const char* method;
        int status;
        std::string body;
        std::string err;
    };
    // A body of 300 characters is cut to 200, and an empty one gets a placeholder. A 401 on
    // register adds a hint about the admin token. Status 200 is still a failure when the token is
    // no string or the body is no object.
    const std::vector<Case> cases = {
        {{"list", url_}, "GET", 500, long_body, "list failed \u2192 HTTP 500: " + std::string(200, 'x')},
        {{"list", url_}, "GET", 503, "", "list failed \u2192 HTTP 503: (empty body)"},
        {{"register", "a1", url_},
         "POST",
         401,
         "no",
         "register failed \u2192 HTTP 401: no (server needs QUORVEL_ADMIN_TOKEN to mint tokens)"},
        {{"register", "a1", url_}, "POST", 200, R"({"token":5})", "register response missing token"},
        {{"register", "a1", url_}, "POST", 200, R"(["token"])", "register response missing token"},
        {{"revoke", "a1", url_},
         "DELETE",
         404,
         "no token for this agent",
         "revoke failed \u2192 HTTP 404: no token for this agent"},
    };
    // Seeds a remote for a1, the agent the failing commands name, so a refused register or revoke
    // that still changed the entry would show in the comparison at the end.
    write_config(R"({"remotes":{"a1":{"url":"http://old/agents/a1","token":"t0"}}})");
    const json before = config();
    for (const auto& c : cases) {
        answer(c.method, c.status, c.body);
        CliRun r = run_db(c.words);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err + "\n");
    }
    EXPECT_EQ(config(), before);
}

TEST_F(Cloud, RegisterSavesTheTokenAsARemoteAndRevokeDropsIt) {
    // The entry for a1 starts as a plain path and must be replaced whole, while "keep" and the
    // remote "b" must come through both commands unchanged.
    write_config(R"({"keep":[1,2],"remotes":{"a1":{"url":"/some/path"},"b":{"url":"/b"}}})");
    answer("POST", 200, R"({"agent_id":"a1","rotated":true,"token":"tok-secret-123"})");
    CliRun r = run_db({"register", "a1", url_ + "/"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "registered agent 'a1' \u2192 " + url_ +
                         "/agents/a1 (token saved; rotated: true)\n  now: commit -m \u2026 && push a1\n");
    // The token goes to the file and must not appear on the terminal.
    EXPECT_EQ(r.out.find("tok-secret"), std::string::npos);
    EXPECT_EQ(config(), json::parse(R"({"keep":[1,2],"remotes":{"a1":{"url":")" + url_ +
                                    R"(/agents/a1","token":"tok-secret-123"},"b":{"url":"/b"}}})"));
    // The file now holds a token, so its mode must give access to the owner alone.
    struct stat st {};
    ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(requests()[0]["path"], "/agents/a1/register");

    // As with has_token, only a boolean counts: "yes" is reported as false.
    answer("POST", 200, R"({"rotated":"yes","token":"t2"})");
    EXPECT_TRUE(
        run_db({"register", "a1", url_})
            .out.starts_with("registered agent 'a1' \u2192 " + url_ + "/agents/a1 (token saved; rotated: false)\n"));

    // The second agent has no remote in the file. Revoking it still succeeds with the same
    // message, so dropping an absent entry is no error.
    for (const char* agent : {"a1", "never-registered"}) {
        answer("DELETE", 204, "");
        CliRun gone = run_db({"revoke", agent, url_});
        ASSERT_EQ(gone.code, 0) << gone.err;
        EXPECT_EQ(gone.out, std::string("revoked token for agent '") + agent + "' and dropped the local remote\n");
    }
    EXPECT_EQ(config(), json::parse(R"({"keep":[1,2],"remotes":{"b":{"url":"/b"}}})"));
}

TEST_F(Cloud, AgentIdIsOneEscapedPathSegment) {
    struct Case {
        std::string agent;
        std::string path;
    };
    // Letters, digits and "-._~" stay as they are, except that an id of just ".." is escaped,
    // because a dot segment could be resolved away and change the path. Inside the second id the
    // dots may stay, since the escaped slashes keep them from forming a segment.
    const std::vector<Case> cases = {
        {"..", "/agents/%2E%2E/token"},
        {"a b/../x?y#z", "/agents/a%20b%2F..%2Fx%3Fy%23z/token"},
        {"-.~_Az9", "/agents/-.~_Az9/token"},
    };
    for (const auto& c : cases) {
        answer("DELETE", 400, "bad agent id");
        EXPECT_EQ(run_db({"revoke", c.agent, url_}).err, "revoke failed \u2192 HTTP 400: bad agent id\n");
    }
    const json sent = requests();
    ASSERT_EQ(sent.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(sent[i]["path"], cases[i].path);
}

TEST_F(Cloud, ConfigurationThatCannotBeRewrittenIsRefusedBeforeTheServerIsAsked) {
    // In order: text that does not parse, a document that is no object, and a "remotes" member
    // that is no object.
    const std::vector<std::string> texts = {"{not json", "[1]", R"({"remotes":"x"})"};
    for (const auto& text : texts) {
        write_config(text);
        for (const char* sub : {"register", "revoke"}) {
            CliRun r = run_db({sub, "a1", url_});
            EXPECT_EQ(r.code, 1);
            EXPECT_TRUE(r.err.starts_with(config_path().string())) << r.err;
        }
        // Compares raw text, since config() would throw on the first case.
        EXPECT_EQ(*files::read_file(config_path()), text);
    }
    // No request was sent, so the server neither minted nor revoked a token that the file could
    // not reflect.
    EXPECT_TRUE(requests().empty());
}

TEST_F(Cloud, WithoutAdminTokenTheRequestCarriesNoAuthorization) {
    struct Case {
        std::optional<std::string> admin;
        std::optional<std::string> http;
        std::optional<std::string> sent;
    };
    // A blank admin token counts as absent and gives way to the other variable, which is trimmed
    // too. When both are set, the admin token wins.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"  ", " h1 ", "Bearer h1"},
        {"a2", "h1", "Bearer a2"},
    };
    for (const auto& c : cases) {
        qv::testing::ScopedEnv env({{"QUORVEL_ADMIN_TOKEN", c.admin}, {"QUORVEL_HTTP_AUTH_TOKEN", c.http}});
        answer("GET", 200, "{}");
        ASSERT_EQ(run({"list", url_}).code, 0);
    }
    const json sent = requests();
    ASSERT_EQ(sent.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const json& h = sent[i]["headers"];
        if (cases[i].sent) {
            EXPECT_EQ(h["authorization"], *cases[i].sent);
        } else {
            // The header must be missing altogether; an empty value would fail here.
            EXPECT_FALSE(h.contains("authorization"));
        }
    }
}

}  // namespace
