#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/commands/http/http.h"
#include "cli/server/mcp_http.h"

namespace {

using namespace qv;
using cli::commands::misc::is_loopback_host;
using cli::commands::misc::parse_http_options;

TEST(HttpCommand, OptionsTakeTheNextWordAndTheLastValidPortWins) {
    struct Case {
        std::vector<std::string> words;
        std::string host;
        uint16_t port;
    };
    const std::vector<Case> cases = {
        {{}, "127.0.0.1", 9938},
        {{"--port", "+8080"}, "127.0.0.1", 8080},
        {{"--port", "0"}, "127.0.0.1", 0},
        {{"--port", "65535"}, "127.0.0.1", 65535},
        {{"--port", "65536"}, "127.0.0.1", 9938},
        {{"--port", "abc"}, "127.0.0.1", 9938},
        {{"--port", "-1"}, "127.0.0.1", 9938},
        {{"--port", ""}, "127.0.0.1", 9938},
        {{"--port", "1234", "--port", "x"}, "127.0.0.1", 1234},
        {{"--port"}, "127.0.0.1", 9938},
        {{"--host", "--port", "80"}, "--port", 9938},
        {{"--host", "0.0.0.0", "--db", "x.db"}, "0.0.0.0", 9938},
        {{"--host", ""}, "", 9938},
    };
    for (const auto& c : cases) {
        auto o = parse_http_options(c.words);
        EXPECT_EQ(o.host, c.host);
        EXPECT_EQ(o.port, c.port);
    }
}

TEST(HttpCommand, LoopbackNamesAreExact) {
    for (const char* h : {"127.0.0.1", "localhost", "::1", "[::1]"}) EXPECT_TRUE(is_loopback_host(h)) << h;
    for (const char* h : {"LOCALHOST", "0.0.0.0", "127.0.0.2", ""}) EXPECT_FALSE(is_loopback_host(h)) << h;
}

TEST(HttpCommand, AllowedHostsAdmitNamesWithAnyPortAndEntriesWithTheirPort) {
    auto hosts = server::AllowedHosts::with_builtin(" a , b:8443,, ");
    EXPECT_EQ(hosts.names(),
              (std::vector<std::string>{"localhost", "127.0.0.1", "::1", "host.docker.internal", "a", "b:8443"}));
    struct Case {
        const char* authority;
        bool admitted;
    };
    const std::vector<Case> authorities = {
        {"localhost", true},
        {"localhost:9938", true},
        {"LocalHost:1", true},
        {"127.0.0.1:80", true},
        {"[::1]:9938", true},
        {"[::1]", true},
        {"::1", true},
        {"a", true},
        {"a:1", true},
        {"b:8443", true},
        {"b", false},
        {"b:80", false},
        {"evil.example", false},
        {"localhost.evil", false},
        {"", false},
        {"localhost:x", false},
        {"[::1", false},
        {"127.0.0.1:80:80", false},
    };
    for (const auto& c : authorities) EXPECT_EQ(hosts.admits_authority(c.authority), c.admitted) << c.authority;
    const std::vector<Case> origins = {
        {"http://localhost:3000", true}, {"https://a", true}, {"http://[::1]:5", true},
        {"http://evil.example", false},  {"null", false},     {"localhost", false},
    };
    for (const auto& c : origins) EXPECT_EQ(hosts.admits_origin(c.authority), c.admitted) << c.authority;
    EXPECT_EQ(server::AllowedHosts::with_builtin("\xff").names().size(), 4u);
}

}  // namespace
