// Redaction of likely secrets in exported chunk texts.
#include <gtest/gtest.h>

#include <string>

#include "corelib/share/redact.h"

namespace {

using qv::cli::commands::io::redact_secrets;

TEST(Redact, Rules) {
    struct Case {
        std::string name;
        std::string text;
        std::string written;
        uint64_t matches;
    };
    const Case cases[] = {
        // Key prefix: the run after it must reach 8 bytes of key characters.
        {"prefix + 7 kept", "use sk-abcdefg now", "use sk-abcdefg now", 0},
        {"prefix + 8 replaced", "use sk-abcdefgh now", "use [REDACTED] now", 1},
        {"run stops at !", "sk-abcdefg!hijk", "sk-abcdefg!hijk", 0},
        {"hyphen and underscore count", "sk-proj_ab-cdef", "[REDACTED]", 1},
        {"multi-byte letters count in bytes", "sk-\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "[REDACTED]", 1},
        {"after =", "API_KEY=sk-abcdefgh123", "[REDACTED]", 1},
        {"after :", "key:sk-abcdefgh123", "[REDACTED]", 1},
        {"after a quote", "{\"key\":\"sk-abcdefgh123\"}", "[REDACTED]", 1},
        {"inside a word", "task-abcdefghijk", "task-abcdefghijk", 0},
        // Bearer: the next token with 4+ letters or digits.
        {"bearer + 3", "Authorization: Bearer ab1", "Authorization: Bearer ab1", 0},
        {"bearer + 4", "Authorization: Bearer ab12", "Authorization: Bearer [REDACTED]", 1},
        {"bearer last word", "say Bearer", "say Bearer", 0},
        {"lowercase bearer", "bearer abcdefgh", "bearer abcdefgh", 0},
        // Password assignments.
        {"password=value", "set password=hunter2 ok", "set [REDACTED] ok", 1},
        {"Password: next token", "Password: hunter2 ok", "[REDACTED] [REDACTED] ok", 1},
        {"PASSWD=", "DB_PASSWD=x", "[REDACTED]", 1},
        {"word alone", "the password is long", "the password is long", 0},
        {"other character after", "passwords: many", "passwords: many", 0},
        // Private-key blocks: header through END line, one match.
        {"key block",
         "key:\n-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\nabcdef==\n-----END RSA PRIVATE KEY-----\ntail",
         "key: [REDACTED] [REDACTED] [REDACTED] [REDACTED] [REDACTED] [REDACTED] [REDACTED] [REDACTED] [REDACTED] "
         "[REDACTED] tail",
         1},
        {"key block without END", "-----BEGIN PRIVATE KEY----- MIIE abc",
         "[REDACTED] [REDACTED] [REDACTED] [REDACTED] [REDACTED]", 1},
        {"label too far", "-----BEGIN A B C KEY-----", "-----BEGIN A B C KEY-----", 0},
        {"not a key", "-----BEGIN CERTIFICATE----- x", "-----BEGIN CERTIFICATE----- x", 0},
        // Spacing.
        {"no match keeps spacing", "line one\n\tline  two \n", "line one\n\tline  two \n", 0},
        {"two rules, two matches", "token sk-abcdefgh12 and password=x", "token [REDACTED] and [REDACTED]", 2},
        {"one token, two rules", "Bearer password=abcd", "Bearer [REDACTED]", 2},
    };
    for (const auto& c : cases) {
        auto r = redact_secrets(c.text);
        EXPECT_EQ(r.text, c.written) << c.name;
        EXPECT_EQ(r.matches, c.matches) << c.name;
    }
}

}  // namespace
