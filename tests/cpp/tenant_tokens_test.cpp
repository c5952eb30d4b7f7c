// Tenant tokens: the file format, the source listing, entry matching and the
// cache's reloads (modification times, failing and vanished files, a token
// listed for two tenants).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/tenant/tenant_tokens.h"
#include "cli/tenant/token_sources.h"
#include "tests/cpp/graph_rows_util.h"
#include "tests/cpp/support/log_capture.h"

namespace qv::tenant {
namespace {

namespace fs = std::filesystem;
using testing_graph::TempDir;

// SHA-256 of "tokB".
constexpr std::string_view kTokBDigest = "44291ee5bd396a4e810d8ac727d6f8289af6273719a5a543d2f342e3939ba1b7";
constexpr std::string_view kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

void write(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Moves the file's modification time `secs` seconds from where it is, so a
// reload sees a change without waiting for the clock.
void shift_mtime(const fs::path& p, int secs) {
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(secs));
}

TEST(TenantTokenFile, ParsesEntriesAndRefusesMalformedFiles) {
    TempDir dir;
    struct Case {
        std::string text;
        std::vector<std::pair<std::string, std::string>> entries;  // empty with `error`
        bool error = false;
    };
    const std::string digest_key = "sha256:" + std::string(kTokBDigest);
    const std::vector<Case> cases = {
        {R"({"tokA":"north","sha256:)" + std::string(kTokBDigest) + R"(":"south"})",
         {{"tokA", "north"}, {digest_key, "south"}}},
        {" \r\n\t{\"s3cret\":\" north \"}\n", {{"s3cret", " north "}}},          // ids kept as written
        {R"({" ":"north","s3cret":" \t","k":"v","\u00a0":"x"})", {{"k", "v"}}},  // blank keys and ids dropped
        {"{}", {}},
        {R"({"s3cret":5})", {}, true},
        {R"(["s3cret"])", {}, true},
        {R"({"s3cret":"north"} {})", {}, true},
        {"\xEF\xBB\xBF{\"s3cret\":\"north\"}", {}, true},
        {R"({"s3cret":"north","s3cret":"south"})", {}, true},
        {R"({"s3cret" "north"})", {}, true},
        {R"({"s3cret":"north"} // s3cret)", {}, true},
    };
    for (const auto& c : cases) {
        write(dir.path / "t.json", c.text);
        auto map = parse_tokens_file(dir.path / "t.json");
        ASSERT_EQ(map.ok(), !c.error) << c.text;
        if (c.error) {
            // The error is logged: it never quotes the file.
            EXPECT_EQ(map.error().to_string().find("s3cret"), std::string::npos) << map.error().to_string();
            continue;
        }
        EXPECT_EQ(*map, TokenMap(c.entries.begin(), c.entries.end())) << c.text;
    }
    auto missing = parse_tokens_file(dir.path / "absent.json");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
}

TEST(TenantTokenFile, ListsADirectorysJsonFilesInByteOrder) {
    TempDir dir;
    for (const char* name : {"b.json", "A.json", "c.txt", ".json", "d.JSON"}) write(dir.path / name, "{}");
    fs::create_directory(dir.path / "sub.json");
    EXPECT_EQ(list_token_sources(dir.path),
              (std::vector<fs::path>{dir.path / "A.json", dir.path / "b.json", dir.path / "sub.json"}));
    // A file, whatever its name, and a path that cannot be examined stand for themselves.
    EXPECT_EQ(list_token_sources(dir.path / "c.txt"), std::vector<fs::path>{dir.path / "c.txt"});
    EXPECT_EQ(list_token_sources(dir.path / "none"), std::vector<fs::path>{dir.path / "none"});
}

TEST(TenantTokenFile, EntriesMatchByTextOrDigest) {
    struct Case {
        std::string key;
        std::string token;
        bool matches;
    };
    const std::string upper_digest =
        "sha256:" + std::string("44291EE5BD396A4E810D8AC727D6F8289AF6273719A5A543D2F342E3939BA1B7");
    const std::vector<Case> cases = {
        {"tokA", "tokA", true},
        {"tokA", "toka", false},
        {"tokA", "tokA ", false},
        {"sha256:" + std::string(kTokBDigest), "tokB", true},
        {"sha256:" + std::string(kTokBDigest), "sha256:" + std::string(kTokBDigest), false},
        {upper_digest, "tokB", false},                          // upper-case digits never match
        {"SHA256:" + std::string(kTokBDigest), "tokB", false},  // a plain entry ...
        {"SHA256:" + std::string(kTokBDigest), "SHA256:" + std::string(kTokBDigest), true},  // ... of that text
        {"sha256:" + std::string(kEmptyDigest), "", true},
        {"sha256:", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(entry_matches(c.key, c.token, token_digest(c.token)), c.matches) << c.key << " / " << c.token;
}

TEST(TenantTokens, StartDecidesFromWhatParsed) {
    TempDir dir;
    EXPECT_EQ(TenantTokens::load(dir.path / "absent.json")->loaded_files(), 0u);
    write(dir.path / "bad.json", "[");
    EXPECT_EQ(TenantTokens::load(dir.path / "bad.json")->loaded_files(), 0u);
    write(dir.path / "empty.json", R"({" ":"north"})");
    auto empty = TenantTokens::load(dir.path / "empty.json");
    EXPECT_EQ(empty->loaded_files(), 1u);
    EXPECT_EQ(empty->entry_count(), 0u);
    write(dir.path / "ok.json", R"({"tokA":"north","sha256:)" + std::string(kTokBDigest) + R"(":"south"})");
    auto tokens = TenantTokens::load(dir.path / "ok.json");
    EXPECT_EQ(tokens->entry_count(), 2u);
    EXPECT_EQ(tokens->lookup("tokA"), "north");
    EXPECT_EQ(tokens->lookup("tokB"), "south");
    EXPECT_EQ(tokens->lookup("tokC"), std::nullopt);
    EXPECT_EQ(tokens->lookup(""), std::nullopt);
}

TEST(TenantTokens, ReloadFollowsModificationTimes) {
    TempDir dir;
    const fs::path file = dir.path / "tokens.json";
    write(file, R"({"tokA":"north"})");
    auto tokens = TenantTokens::load(file);
    testing::LogCapture logs;

    // Rewritten with its old modification time: its size and change time
    // moved, so it is read again.
    auto t = fs::last_write_time(file);
    write(file, R"({"tokA":"north","tokC":"west"})");
    fs::last_write_time(file, t);
    tokens->reload();
    EXPECT_EQ(tokens->lookup("tokC"), "west");
    auto reloaded = logs.events("reloaded tenant tokens");
    ASSERT_EQ(reloaded.size(), 1u);
    EXPECT_EQ(reloaded[0]["fields"]["sources"], 1);
    EXPECT_EQ(reloaded[0]["fields"]["tokens"], 2);

    // A new time alone (touched): read again, logged with the same counts.
    shift_mtime(file, 1);
    tokens->reload();
    ASSERT_EQ(logs.events("reloaded tenant tokens").size(), 2u);
    EXPECT_EQ(logs.events("reloaded tenant tokens")[1]["fields"]["tokens"], 2);
    // Nothing changed: nothing logged (a read still within the tick of the
    // change is repeated, and finds what the last one found).
    tokens->reload();
    EXPECT_EQ(logs.events("reloaded tenant tokens").size(), 2u);

    // Unparsable: the last good map stays, and the warning comes once for
    // this version of the file.
    write(file, R"({"tokA":"north","tokC":)");
    shift_mtime(file, 1);
    tokens->reload();
    tokens->reload();
    auto unreadable = logs.events(
        "tenant tokens source unreadable ([json.exception.parse_error.101] parse error at line 1, column 24: syntax "
        "error while parsing value - unexpected end of input; expected '[', '{', or a literal) — keeping last-good "
        "map (fail closed)");
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_EQ(unreadable[0]["level"], "WARN");
    EXPECT_EQ(unreadable[0]["fields"]["path"], file.string());
    EXPECT_EQ(tokens->lookup("tokC"), "west");

    // Deleted: its tokens go at the next reload, as a directory's file's do.
    fs::remove(file);
    tokens->reload();
    EXPECT_EQ(tokens->lookup("tokA"), std::nullopt);
    EXPECT_EQ(tokens->entry_count(), 0u);
    // Back again: read again.
    write(file, R"({"tokA":"north"})");
    tokens->reload();
    EXPECT_EQ(tokens->lookup("tokA"), "north");
}

TEST(TenantTokens, ARevocationRewrittenInPlaceIsSeenWhateverItsTimes) {
    // An editor or ">" truncates the file, then writes it. A reload between
    // the two reads an empty file (keeping the last good map); when the
    // write lands within the same tick its modification time is the one
    // that reload recorded, as setting it back shows.
    TempDir dir;
    const fs::path file = dir.path / "tokens.json";
    struct Case {
        std::string before;
        std::string after;
        bool truncated_first;
    };
    const std::vector<Case> cases = {
        {R"({"tokA":"north","tokB":"south"})", R"({"tokB":"south"})", true},
        {R"({"tokA":"north","tokB":"south"})", R"({"tokX":"north","tokB":"south"})", false},  // same size
    };
    for (const auto& c : cases) {
        write(file, c.before);
        auto tokens = TenantTokens::load(file);
        ASSERT_EQ(tokens->lookup("tokA"), "north");
        if (c.truncated_first) {
            write(file, "");
            tokens->reload();
            EXPECT_EQ(tokens->lookup("tokA"), "north") << "the last good map stays";
        }
        const auto recorded = fs::last_write_time(file);
        write(file, c.after);
        fs::last_write_time(file, recorded);
        tokens->reload();
        EXPECT_EQ(tokens->lookup("tokA"), std::nullopt) << c.after;
        EXPECT_EQ(tokens->lookup("tokB"), "south") << c.after;
    }
}

TEST(TenantTokenFile, AReadSettlesOnlyAfterTheTickOfTheLastChange) {
    constexpr int64_t kSec = 1'000'000'000;
    constexpr int64_t kMs = 1'000'000;
    const int64_t fine = 1'765'000'000 * kSec + 123 * kMs;  // a time with a fraction
    const int64_t whole = 1'765'000'000 * kSec;
    struct Case {
        int64_t mtime;
        int64_t ctime;
        int64_t read_at;
        bool may_miss;
    };
    const std::vector<Case> cases = {
        {fine, fine, fine, true},                        // read within the tick of the write
        {fine, fine, fine - kSec, true},                 // read before it (times set ahead)
        {fine, fine, fine + 9 * kMs, true},              // within the coarsest fine tick
        {fine, fine, fine + 10 * kMs, false},            // strictly after
        {fine - kSec, fine, fine + kMs, true},           // the change time counts too
        {whole, whole, whole + kSec + 999 * kMs, true},  // whole-second stamps: two seconds
        {whole, whole, whole + 2 * kSec, false},
    };
    for (const auto& c : cases) {
        FileStamp stamp{1, 2, 3, c.mtime, c.ctime};
        EXPECT_EQ(read_may_miss_writes(stamp, c.read_at), c.may_miss) << c.mtime << " " << c.ctime << " " << c.read_at;
    }
}

TEST(TenantTokens, DirectorySourceFollowsItsFiles) {
    TempDir dir;
    write(dir.path / "a.json", R"({"tokA":"north"})");
    write(dir.path / "b.json", R"({"tokB":"south"})");
    auto tokens = TenantTokens::load(dir.path);
    EXPECT_EQ(tokens->entry_count(), 2u);
    write(dir.path / "c.json", R"({"tokC":"west"})");
    fs::remove(dir.path / "b.json");
    tokens->reload();
    EXPECT_EQ(tokens->lookup("tokB"), std::nullopt);
    EXPECT_EQ(tokens->lookup("tokC"), "west");
    EXPECT_EQ(tokens->lookup("tokA"), "north");
    // The directory gone: every token goes (fail closed).
    fs::remove_all(dir.path);
    tokens->reload();
    EXPECT_EQ(tokens->lookup("tokA"), std::nullopt);
}

TEST(TenantTokens, ATokenListedForTwoTenantsMatchesNeither) {
    TempDir dir;
    testing::LogCapture logs;
    struct Case {
        std::string a;  // a.json
        std::string b;  // b.json
        std::optional<std::string> tenant;
    };
    const std::string digest_entry = R"({"sha256:)" + std::string(kTokBDigest) + R"(":"south"})";
    const std::vector<Case> cases = {
        {R"({"tokB":"north"})", R"({"tokB":"south"})", std::nullopt},
        {R"({"tokB":"north"})", digest_entry, std::nullopt},  // the same token in its two forms
        {R"({"tokB":"south"})", digest_entry, "south"},       // listed twice for one tenant
    };
    for (const auto& c : cases) {
        write(dir.path / "a.json", c.a);
        write(dir.path / "b.json", c.b);
        EXPECT_EQ(TenantTokens::load(dir.path)->lookup("tokB"), c.tenant) << c.a << " " << c.b;
    }
    auto warned = logs.events("a bearer token is listed for several tenants; it matches none of them");
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_EQ(warned[0]["fields"]["tenants"], "north, south");
    for (const auto& w : warned) EXPECT_EQ(w.dump().find("tokB"), std::string::npos);
}

}  // namespace
}  // namespace qv::tenant
