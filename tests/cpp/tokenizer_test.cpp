#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <string>

#include "corelib/tokens/tokenizer.h"

namespace {

using qv::patterns::tokenizer::tokenize;
using Tokens = std::vector<std::string>;

enum Camel { Off, On, Either };

struct Case {
    const char* text;
    Camel camel;
    Tokens tokens;
};

const Case kCases[] = {
    // Words, case and stop words.
    {"The quick brown fox", Either, {"quick", "brown", "fox"}},
    {"", Either, {}},
    {" \t\n.,;!? -- ...", Either, {}},
    {"it is a", Either, {}},
    {"Of The", Either, {}},
    {"THE With WERE THAT", Either, {}},
    {"these those", Either, {"these", "those"}},
    {"a i b 7 x", Either, {"b", "7", "x"}},
    {"an to or of in on is be by at as it we", Either, {}},
    {"the and for are was with were this that", Either, {}},
    {"fix fix fix", Either, {"fix", "fix", "fix"}},
    {"I/O ok", Either, {"o", "ok"}},
    {"Redis7.2", Either, {"redis7", "2"}},
    {"snake_case", Either, {"snake", "case"}},
    {"re-run", Either, {"re", "run"}},
    {"don't", Either, {"don", "t"}},
    // Camel-case parts.
    {"getUserName", On, {"getusername", "get", "user", "name"}},
    {"getUserName", Off, {"getusername"}},
    {"isValid", On, {"isvalid", "valid"}},
    {"iPhone", On, {"iphone", "phone"}},
    {"XMLParser", On, {"xmlparser"}},
    {"aB", On, {"ab"}},
    {"parseJSONFile", On, {"parsejsonfile", "parse", "jsonfile"}},
    {"Plain", On, {"plain"}},
    {"v2Beta", On, {"v2beta"}},         // a digit before a capital is no boundary
    {"theEnd", On, {"theend", "end"}},  // stop-word part dropped
    {"aboutThe", On, {"aboutthe", "about"}},
    {"thisIsIt", On, {"thisisit"}},  // whole word kept, every part a stop word
    {"With", On, {}},
    {"tHaT", On, {"ha"}},  // the word is a stop word, its middle part is not
    // Runs of other letters and numbers.
    {"\xE7\xBC\x93\xE5\xAD\x98", Either, {"\xE7\xBC\x93\xE5\xAD\x98"}},  // 缓存
    {"\xE6\x95\xB0\xE6\x8D\xAE\xE5\xBA\x93",
     Either,  // 数据库
     {"\xE6\x95\xB0\xE6\x8D\xAE", "\xE6\x8D\xAE\xE5\xBA\x93"}},
    {"Redis\xE7\xBC\x93\xE5\xAD\x98"
     "7",
     Either,
     {"redis", "\xE7\xBC\x93\xE5\xAD\x98", "7"}},                                        // Redis缓存7
    {"caf\xC3\xA9", Either, {"caf", "\xC3\xA9"}},                                        // café
    {"\xD0\x9C\xD0\xB8\xD1\x80", Either, {"\xD0\x9C\xD0\xB8", "\xD0\xB8\xD1\x80"}},      // Мир
    {"x \xE4\xB8\xAD y", Either, {"x", "\xE4\xB8\xAD", "y"}},                            // lone 中
    {"\xE4\xB8\xAD\xE3\x80\x82\xE6\x96\x87", Either, {"\xE4\xB8\xAD", "\xE6\x96\x87"}},  // 中。文
    {"\xEF\xBC\x91\xEF\xBC\x92", Either, {"\xEF\xBC\x91\xEF\xBC\x92"}},                  // full-width 12
    {"\xCE\xA3\xCE\xA9", Either, {"\xCE\xA3\xCE\xA9"}},                                  // ΣΩ keeps capitals
    {"\xE2\x85\xA7x", Either, {"\xE2\x85\xA7", "x"}},                                    // Ⅷ (Nl), then a word
    {"\xC2\xBD\xC2\xBE", Either, {"\xC2\xBD\xC2\xBE"}},                                  // ½¾ (No)
    {"e\xCC\x81t\xC3\xA9", Either, {"e", "t", "\xC3\xA9"}},  // a combining mark is no letter: it separates
    {"\xF0\x9F\x98\x80ok\xE2\x9C\x85", Either, {"ok"}},      // emoji separate
    // Invalid UTF-8 separates and never leaks into a token.
    {"ab\xFF"
     "cd",
     Either,
     {"ab", "cd"}},
    {"\xE4\xB8\xAD\xE4\xB8", Either, {"\xE4\xB8\xAD"}},
};

// The tokens a visitor is handed, lowered where it is told to.
class Collect final : public qv::patterns::tokenizer::TokenVisitor {
public:
    void token(std::string_view raw, bool lower) override {
        std::string& t = tokens.emplace_back(raw);
        if (lower) {
            for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
    }
    Tokens tokens;
};

TEST(Tokenizer, Table) {
    for (const auto& c : kCases) {
        for (bool camel : {false, true}) {
            if ((c.camel == On && !camel) || (c.camel == Off && camel)) continue;
            EXPECT_EQ(tokenize(c.text, camel), c.tokens) << "'" << c.text << "' split_camel=" << camel;
            Collect visited;
            qv::patterns::tokenizer::visit_tokens(c.text, camel, visited);
            EXPECT_EQ(visited.tokens, c.tokens) << "visited '" << c.text << "' split_camel=" << camel;
        }
    }
}

// Counting gives tokenize's number and hands over exactly its tokens of the
// asked sizes, in order: for the table, and for texts whose words and camel
// steps fall on and across the 64-byte blocks an ASCII text is read in.
TEST(Tokenizer, CountingMatchesTokenize) {
    using qv::patterns::tokenizer::count_tokens;
    std::vector<std::string> texts;
    for (const auto& c : kCases) texts.emplace_back(c.text);
    for (size_t n : {63, 64, 65, 127, 128, 129, 200}) {
        texts.push_back(std::string(n, 'a'));
        texts.push_back(std::string(n - 1, 'x') + "Y");
        texts.push_back("the " + std::string(n, 'q') + "Zed it");
        texts.push_back(std::string(n, ' ') + "aB");
    }
    texts.push_back(std::string(63, ' ') + "aBcD");  // a camel step on the block edge
    texts.push_back(std::string(62, ' ') + "zA");
    std::mt19937 rng(7);
    const std::string alphabet = "abcdeABCDE019 .-_\t";
    const char* const words[] = {"the", "a", "getUser", "Redis", "x2Y", "it", "IS", "caf\xC3\xA9", "\xFF"};
    for (int i = 0; i < 400; ++i) {
        std::string t;
        const int len = static_cast<int>(rng() % 300);
        while (static_cast<int>(t.size()) < len) {
            if (rng() % 5 == 0) {
                t += words[rng() % std::size(words)];
            } else {
                t += alphabet[rng() % alphabet.size()];
            }
        }
        texts.push_back(t);
    }
    const uint64_t every = ~uint64_t{0};
    const uint64_t some = (uint64_t{1} << 1) | (uint64_t{1} << 3) | (uint64_t{1} << 63);
    for (const auto& text : texts) {
        for (bool camel : {false, true}) {
            const Tokens want = tokenize(text, camel);
            for (uint64_t sizes : {every, some, uint64_t{0}}) {
                Collect visited;
                EXPECT_EQ(count_tokens(text, camel, sizes, visited), want.size()) << "'" << text << "'";
                Tokens kept;
                for (const auto& t : want) {
                    if (sizes >> std::min<size_t>(t.size(), 63) & 1) kept.push_back(t);
                }
                EXPECT_EQ(visited.tokens, kept) << "'" << text << "' split_camel=" << camel;
            }
        }
    }
}

// A text large enough to be counted before its list is made gives the
// tokens of its parts, in order; its distinct tokens come sorted, once each.
TEST(Tokenizer, LargeTextsAndTheirDistinctTokens) {
    const std::string part = "the getUser Redis caf\xC3\xA9 x2Y \xE6\x9D\xB1\xE4\xBA\xAC ";
    std::string text;
    while (text.size() < 200 * 1024) text += part;
    const size_t parts = text.size() / part.size();
    for (bool camel : {false, true}) {
        const Tokens one = tokenize(part, camel);
        Tokens want;
        for (size_t i = 0; i < parts; ++i) want.insert(want.end(), one.begin(), one.end());
        const Tokens got = tokenize(text, camel);
        EXPECT_EQ(got, want) << camel;
        Tokens sorted = one;
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        const auto distinct = qv::patterns::tokenizer::sorted_distinct(got);
        EXPECT_EQ(Tokens(distinct.begin(), distinct.end()), sorted) << camel;
    }
    EXPECT_TRUE(qv::patterns::tokenizer::sorted_distinct({}).empty());
}

// Distinct entries come in byte order (bytes unsigned) whatever their
// first bytes share: entries equal in their first 8 or 12, differing just past them,
// prefixes of one another, holding NUL or high bytes; and a large list of
// such entries in random order with repeats comes out as a sort would give.
TEST(Tokenizer, SortedDistinctOrdersByBytes) {
    using namespace std::string_literals;
    const std::vector<Tokens> lists = {
        {"abcdefgh2", "abcdefgh1", "abcdefgh", "abcdefg", "abcdefgh10", "abcdefgh1"},
        {"abcdefghijkl2", "abcdefghijkl10", "abcdefghijk\xff", "abcdefghijkl1", "abcdefghijkl", "abcdefghijkl\0"s},
        {"ab\0"s, "ab", "ab\0c"s, "a\xff", "a\x7f", "a\x80", "ab\0"s},
        {"\xff\xff\xff\xff\xff\xff\xff\xff", "\xff\xff\xff\xff\xff\xff\xff\xff\0"s, "", "z"},
    };
    std::mt19937_64 rng(9);
    Tokens large;
    const std::string alphabet = "ab\0\xff"s;
    for (int i = 0; i < 20000; ++i) {
        std::string t(rng() % 14, 'a');
        for (char& c : t) c = alphabet[rng() % alphabet.size()];
        large.push_back(t);
    }
    std::vector<Tokens> all = lists;
    all.push_back(large);
    for (const auto& list : all) {
        Tokens want = list;
        std::sort(want.begin(), want.end());
        want.erase(std::unique(want.begin(), want.end()), want.end());
        const auto got = qv::patterns::tokenizer::sorted_distinct(list);
        EXPECT_EQ(Tokens(got.begin(), got.end()), want) << list.size() << " entries";
    }
}

// Distinct tokens with their places are tokenize's list counted: in byte
// order, each once, counts summing to the list's length; for the table, a
// large text of repeats, and texts of nothing but separators and stop words.
TEST(Tokenizer, CountingDistinctTokensCountsTokenizesList) {
    std::vector<std::string> texts;
    for (const auto& c : kCases) texts.emplace_back(c.text);
    std::string large;
    while (large.size() < 100 * 1024) large += "the getUser Redis Redis caf\xC3\xA9 x2Y \xE6\x9D\xB1\xE4\xBA\xAC \xFF ";
    texts.push_back(large);
    texts.push_back("");
    texts.push_back(" -- it is a -- ");
    for (const auto& text : texts) {
        for (bool camel : {false, true}) {
            std::map<std::string, uint64_t> want;
            const Tokens listed = tokenize(text, camel);
            for (const auto& t : listed) ++want[t];
            uint64_t places = 99;
            const auto got = qv::patterns::tokenizer::count_distinct(text, camel, places);
            EXPECT_EQ(places, listed.size()) << "'" << text.substr(0, 60) << "' split_camel=" << camel;
            using Counted = std::vector<std::pair<std::string, uint64_t>>;
            Counted pairs;
            for (const auto& c : got) pairs.emplace_back(c.token, c.count);
            EXPECT_EQ(pairs, Counted(want.begin(), want.end()))
                << "'" << text.substr(0, 60) << "' split_camel=" << camel;
        }
    }
}

TEST(Tokenizer, StopWordList) {
    using qv::patterns::tokenizer::is_stop_word;
    using qv::patterns::tokenizer::STOP_WORDS;
    for (auto w : STOP_WORDS) {
        EXPECT_TRUE(is_stop_word(w)) << w;
        EXPECT_TRUE(tokenize(w, true).empty()) << w;
    }
    for (auto w : {"these", "those", "b", "its", "from", "THE"}) EXPECT_FALSE(is_stop_word(w)) << w;
}

}  // namespace
