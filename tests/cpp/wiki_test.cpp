// The wiki export: slugs, cut texts, the note vault and the page's data.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/commands/wiki.h"
#include "corelib/store/facts.h"
#include "corelib/store/store.h"
#include "corelib/util/fnv.h"
#include "corelib/util/text.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using cli::commands::json_quote;

// Runs the command; its error, or success.
Status wiki(const std::vector<std::string>& words) {
    // The command's printed output is captured here and dropped; callers judge it by the returned
    // Status and by the files it leaves on disk.
    std::ostringstream out, err;
    const cli::CommandResult r = cli::commands::cmd_wiki(words, cli::Io{out, err});
    if (r.error()) return *r.error();
    return Status::Ok();
}

using cli::commands::wiki_slug;

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// At least 8 digits; this hash of the first case has 15.
std::string hash_of(std::string_view text) { return fmt::format("{:08x}", hash::fnv1a64(text)); }

// The expected name is always the readable part, a hyphen and the hash of the whole original text.
// A text with nothing usable, such as the second case, therefore becomes a bare hyphen plus the
// hash.
TEST(WikiSlug, Table) {
    struct Case {
        std::string text;
        std::string slug;  // without the hash suffix
    };
    const std::string sixty_a(60, 'a');
    // In the third case the same capital, bytes CE A3, must come out as CF 82 at the end of a word
    // but CF 83 at the start of one, so lowering letter by letter without context would fail it.
    const Case cases[] = {
        {"Use Redis mutex, then retry!", "use-redis-mutex-then-retry"},
        {"  --- ", ""},
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x91", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82-\xCF\x83\xCE\xB1"},
        {"caf\xC3\xA9_x2 \xE2\x85\xA7", "caf\xC3\xA9-x2-\xE2\x85\xB7"},
        // 60 characters are read, then 50 bytes kept.
        {sixty_a + "bbb", std::string(50, 'a')},
        // A cut just after a hyphen keeps it.
        {std::string(49, 'x') + " y", std::string(49, 'x') + "-"},
        // Never inside a two-byte letter: 25 of them are 50 bytes, 26 would be 52.
        {repeat("\xC3\xA9", 26), repeat("\xC3\xA9", 25)},
    };
    // Hashing the uncut text keeps two long texts apart even when their first 50 bytes agree.
    for (const auto& c : cases) {
        EXPECT_EQ(wiki_slug(c.text), c.slug + "-" + hash_of(c.text)) << c.text;
    }
}

// The quoted form escapes each `<`, so stored text cannot close the script element it is embedded
// in; `>` stays as it is. The expected value is a raw string, so its `\n` is a backslash and a
// letter, not a line break.
TEST(WikiText, QuotesAndCuts) {
    EXPECT_EQ(json_quote("a</script><script>x\"\n"), R"("a\u003c/script>\u003cscript>x\"\n")");
    struct Cut {
        std::string text;
        size_t bytes;
        std::string cut;
    };
    // Two bytes long, so 29 letters plus this make 31 bytes against a limit of 30. Cutting at 30
    // would split it, so the whole letter goes and 29 bytes stay. The ellipsis comes on top of the
    // limit: 60 kept bytes become 63.
    const std::string e = "\xC3\xA9";
    const Cut cuts[] = {
        {std::string(60, 'a'), 60, std::string(60, 'a')},
        {std::string(61, 'a'), 60, std::string(60, 'a') + "\xE2\x80\xA6"},
        {std::string(30, 'b'), 30, std::string(30, 'b')},
        {std::string(29, 'b') + e, 30, std::string(29, 'b') + "\xE2\x80\xA6"},
        {std::string(25, 'c'), 25, std::string(25, 'c')},
        {std::string(24, 'c') + e, 25, std::string(24, 'c') + "\xE2\x80\xA6"},
    };
    for (const auto& c : cuts) EXPECT_EQ(text::take_bytes_ellipsis(c.text, c.bytes), c.cut);
}

class WikiCommand : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = dir_ / "m.db";
        auto s = store::CausalStore::open(db_);
        ASSERT_TRUE(s.ok()) << s.error().to_string();
        auto pc = s->conn();
        ASSERT_TRUE(pc.ok());
        // Three edges go in, but the last one gets an end time, so the exports must show two
        // edges. The three chunks are still all nodes, because `d1` to `o2` also has a live edge.
        ASSERT_TRUE((*pc)
                        ->exec("INSERT INTO chunks (id, text, created_at) VALUES ('d1', 'Use Redis mutex', 1), "
                               "('o1', 'Deadlock under load', 1), ('o2', 'Lock freed', 1);"
                               "INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, "
                               "discovered_at, task_tag, discovered_by) VALUES "
                               "('d1', 'o1', 'caused', 0.9, 1, 1, 'locks', 'user'), "
                               "('d1', 'o2', 'prevented', 0.4, 1, 1, NULL, 'llm_inferred'), "
                               "('d1', 'o2', 'enabled', 0.3, 1, 1, NULL, 'x');"
                               "UPDATE causal_edges SET valid_to = 5 WHERE relation = 'enabled';")
                        .ok());
        // The confidence has three decimals so that the vault test sees rounding: 0.875 is written
        // as 0.88.
        ASSERT_TRUE(store::upsert_fact(*s, "fact", "Prefers tabs", "user", "me", 0.875).ok());
    }
    // A file that is missing reads as an empty string, so a comparison fails with a readable
    // difference. Binary mode keeps the bytes exact.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    const qv::testing::TempDir tmp_{"qv-wiki-"};
    // A reference into `tmp_`, which must stay declared above it: members are initialised in
    // declaration order.
    const fs::path& dir_ = tmp_.path();
    fs::path db_;
};

TEST_F(WikiCommand, Vault) {
    const fs::path out = dir_ / "vault";
    ASSERT_TRUE(wiki({"--format", "obsidian", "--out", out.string(), "--db", db_.string()}).ok());
    // The legend names all three relations even though the only `enabled` edge has ended and is
    // not counted.
    EXPECT_EQ(read(out / "README.md"),
              "# Quorvel Vault\n\n2 causal edges across 3 unique nodes.\n1 facts recorded.\n\n"
              "Open this folder in [Obsidian](https://obsidian.md) to see the graph.\n"
              "Edge type legend: \xE2\x86\x92 caused, \xE2\x87\x92 enabled, \xE2\x8A\xA3 prevented");
    // Note names come from the same function the first test pins down, and the links below must
    // use them without the `.md`.
    const std::string decision = wiki_slug("Use Redis mutex");
    const std::string outcome = wiki_slug("Deadlock under load");
    // The outcome is the target of its edge, yet its note links back to the decision. Comparing
    // the whole file also fixes blank lines and the final newline.
    EXPECT_EQ(read(out / (outcome + ".md")),
              "---\nid: \"o1\"\nslug: \"" + outcome +
                  "\"\n---\n\n## Deadlock under load\n\n### Connections\n\n"
                  "- **caused** \xE2\x86\x92 [[" +
                  decision +
                  "|Use Redis mutex]] (90% confidence)\n\n### Details\n\n"
                  "| Field | Value |\n|---|---|\n| Task | locks |\n| Relation | caused |\n| Confidence | 90% |\n"
                  "| Source | user |\n");
    // This note belongs to both live edges, so only the `prevented` line is looked for; 0.4 shows
    // as 40%.
    const std::string note = read(out / (decision + ".md"));
    EXPECT_NE(note.find("- **prevented** \xE2\x8A\xA3 [[" + wiki_slug("Lock freed") + "|Lock freed]] (40% confidence)"),
              std::string::npos)
        << note;
    EXPECT_EQ(read(out / "Facts" / (wiki_slug("Prefers tabs") + ".md")),
              "---\nkey: \"fact\"\nscope: \"user\"\nconfidence: 0.88\n---\n\n## Prefers tabs\n\n"
              "- **Category**: fact\n- **Scope**: user\n- **Source**: me\n");
}

TEST_F(WikiCommand, PageAndOptions) {
    const fs::path out = dir_ / "page";
    ASSERT_TRUE(wiki({"--out", out.string(), "--db", db_.string(), "--format"}).ok())
        << "a trailing --format keeps html";
    const std::string page = read(out / "graph.html");
    EXPECT_NE(page.find("2 edges \xC2\xB7 3 nodes \xC2\xB7 1 facts"), std::string::npos);
    EXPECT_TRUE(text::ends_with(page, "</html>"));
    // Nodes are numbered from 0 across chunks and facts: the three chunks take 0 to 2, so the fact
    // is 3.
    EXPECT_NE(page.find(R"({"id":3,"label":"Prefers tabs","title":"FACT: Prefers tabs","shape":"box")"),
              std::string::npos);
    // The second literal needs the `x` delimiter because its text contains `)"`, which would end a
    // plain raw string.
    EXPECT_NE(page.find(R"({"from":0,"to":1,"color":{"color":"#e74c3c"},"label":"caused","dashes":false,)"
                        R"x("title":"caused (90%)"})x"),
              std::string::npos);
    // Outside the inlined library, nothing names another file.
    const size_t lib = page.find("<script>");
    // If no opening tag was found, this search starts at npos and fails too, so the one assertion
    // below covers both tags.
    const size_t lib_end = page.find("</script>", lib);
    ASSERT_NE(lib_end, std::string::npos);
    const std::string own = page.substr(0, lib) + page.substr(lib_end);
    for (const char* link : {"src=", "href=", "@import", "url("}) {
        EXPECT_EQ(own.find(link), std::string::npos) << "nothing is loaded from elsewhere: " << link;
    }

    auto bad = wiki({"obsidian"});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(), "unknown flag obsidian");
    // The folder must not appear: an unknown format has to be refused before any output is
    // created.
    const fs::path none = dir_ / "none";
    auto format = wiki({"--format", "pdf", "--out", none.string(), "--db", db_.string()});
    ASSERT_FALSE(format.ok());
    EXPECT_EQ(format.error().to_string(), "unknown format pdf; expected obsidian|html");
    EXPECT_FALSE(fs::exists(none));
}

TEST_F(WikiCommand, ReadsWithoutCountingAccesses) {
    ASSERT_TRUE(wiki({"--out", (dir_ / "p").string(), "--db", db_.string()}).ok());
    // The store is opened again after the export, so the count shows what the command left in the
    // database file.
    auto s = store::CausalStore::open(db_);
    ASSERT_TRUE(s.ok());
    auto pc = s->conn();
    ASSERT_TRUE(pc.ok());
    auto touched = (*pc)->query_int64("SELECT COUNT(*) FROM causal_edges WHERE access_count > 0");
    ASSERT_TRUE(touched.ok());
    EXPECT_EQ(*touched, 0);
}

}  // namespace
