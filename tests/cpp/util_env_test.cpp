/*
 * Checks that an environment variable is read as UTF-8 text, with nullopt when it is unset or
 * malformed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "corelib/util/env.h"
#include "tests/cpp/support/scoped_env.h"

namespace {

TEST(UtilEnv, Utf8ValueWhenSetAndValid) {
    constexpr const char* kName = "QUORVEL_TEST_ENV_UTF8";
    // Set but empty stays an empty string, spaces are kept, and \xc3 alone is a two-byte sequence
    // cut short.
    const struct {
        std::optional<std::string> value;
        std::optional<std::string> want;
    } cases[] = {
        {std::nullopt, std::nullopt}, {"", ""}, {" caf\xc3\xa9 ", " caf\xc3\xa9 "}, {"bad\xff", std::nullopt},
        {"\xc3", std::nullopt},
    };
    for (const auto& c : cases) {
        qv::testing::ScopedEnv env({{kName, c.value}});
        EXPECT_EQ(qv::env::utf8(kName), c.want) << c.value.value_or("(unset)");
    }
}

}  // namespace
