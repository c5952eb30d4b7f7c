#include "corelib/llm/extractor_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::llm {
namespace {

// One item as "kind|text|date|supersedes|decision|relation" ("-" for none).
std::string describe(const ExtractedMemory& m) {
    auto opt = [](const std::optional<std::string>& s) { return s ? *s : std::string("-"); };
    return std::string(kind_name(m.kind)) + "|" + m.text + "|" + opt(m.date) + "|" + opt(m.supersedes) + "|" +
           opt(m.decision) + "|" +
           (m.causal_relation ? std::string(relation_name(*m.causal_relation)) : std::string("-"));
}

std::vector<std::string> parse(const std::string& reply, const std::string& date) {
    std::vector<std::string> out;
    for (const auto& m : parse_memories(reply, date)) out.push_back(describe(m));
    return out;
}

using Items = std::vector<std::string>;

TEST(LlmExtractorParse, Readings) {
    const std::string a = R"({"kind": "fact", "text": "A"})";
    const std::string b = R"({"kind": "event", "text": "B", "date": "2024-03-01"})";
    const std::string pair = "[" + a + ", " + b + "]";
    const Items ab = {"fact|A|2025-01-02|-|-|-", "event|B|2024-03-01|-|-|-"};
    struct Case {
        const char* name;
        std::string reply;
        Items want;
    };
    const Case cases[] = {
        {"bare array", pair, ab},
        {"fenced with json tag", "```json\n" + pair + "\n```", ab},
        {"fenced without tag", "  ```\n" + pair + "```  ", ab},
        {"fence tag in capitals is salvaged", "```JSON\n" + pair + "\n```", ab},
        {"array then prose", pair + "\nHope this helps!", ab},
        {"prose then array", "Here you go: " + pair, ab},
        {"cut inside the last item", "[" + a + ", " + b + R"(, {"kind": "fact", "text": "C, cut)", ab},
        {"cut object wrapper", R"({"items": [)" + a + ", " + b, {}},
        {"items wrapper", R"({"items": )" + pair + "}", ab},
        {"memories wrapper", R"({"memories": )" + pair + "}", ab},
        {"items not a list, memories is", R"({"items": "none", "memories": )" + pair + "}", ab},
        {"memory holding one object", R"({"memory": )" + a + "}", {}},
        {"single item object", a, {"fact|A|2025-01-02|-|-|-"}},
        {"null text fails the array, salvage keeps the rest",
         "[" + a + R"(, {"kind": "fact", "text": null}, )" + b + "]", ab},
        {"kind and type: that item dropped",
         "[" + a + R"(, {"kind": "fact", "type": "event", "text": "X"}, )" + b + "]", ab},
        {"text and content: that item dropped", "[" + a + R"(, {"text": "X", "content": "Y"}, )" + b + "]", ab},
        {"content, description as text",
         R"([{"content": "A"}, {"description": "B", "type": "event"}])",
         {"fact|A|2025-01-02|-|-|-", "event|B|2025-01-02|-|-|-"}},
        {"repeated key: last value in the loose reading",
         R"([{"text": "old", "text": "new"}])",
         {"fact|new|2025-01-02|-|-|-"}},
        {"repeated key: refused when salvaged",
         R"([{"text": "old", "text": "new"}, )" + a + "] trailing",
         {"fact|A|2025-01-02|-|-|-"}},
        {"repeated unknown member: item kept when salvaged",
         R"(Sure: {"text": "A", "note": 1, "note": 2})",
         {"fact|A|2025-01-02|-|-|-"}},
        {"array form of an item",
         R"([["event", "Hiked", "2024-03-01", "old hikes", "caused", "went out"]])",
         {"causal|Hiked|2024-03-01|old hikes|went out|caused"}},
        {"array form, short", R"([["lesson", "L"]])", {"lesson|L|2025-01-02|-|-|-"}},
        {"array form with seven values", R"([["fact", "X", null, null, null, null, 1]])", {}},
        {"wrong type of kind", R"([{"kind": 3, "text": "X"}])", {}},
        {"wrong type of relation", R"([{"text": "X", "causal_relation": 1}])", {}},
        {"unknown members skipped",
         R"([{"text": "A", "why": {"deep": [1, {"x": null}]}, "score": 0.5}])",
         {"fact|A|2025-01-02|-|-|-"}},
        {"braces and quotes inside strings",
         R"(Result: {"text": "use {braces} and \"quotes\" }"} end)",
         {"fact|use {braces} and \"quotes\" }|2025-01-02|-|-|-"}},
        {"stray closing brace", "} " + a, {"fact|A|2025-01-02|-|-|-"}},
        {"string that is not an item", R"("just text")", {}},
        {"empty reply", "", {}},
        {"empty array", "[]", {}},
        {"prose without braces", "Nothing to remember here.", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.reply, "2025-01-02"), c.want) << c.name;
}

TEST(LlmExtractorParse, Normalisation) {
    struct Case {
        const char* name;
        std::string reply;
        std::string session_date;
        Items want;
    };
    const Case cases[] = {
        {"trim, kind case, repeats by lower-cased text",
         R"([{"kind": "Fact", "text": "  Likes tea  "}, {"kind": "preference", "text": "likes tea"}])",
         "",
         {"fact|Likes tea|-|-|-|-"}},
        {"empty and blank texts dropped", R"([{"text": ""}, {"text": " \n "}, {"kind": "event"}])", "2025-01-02", {}},
        {"relation word wins over kind",
         R"([{"kind": "fact", "text": "T", "causal_relation": " Correlated "}])",
         "",
         {"causal|T|-|-|-|co_occurrence"}},
        {"relation words",
         R"([{"text": "1", "causal_relation": "CAUSED"}, {"text": "2", "causal_relation": "enabled"},
             {"text": "3", "causal_relation": "prevented"}, {"text": "4", "causal_relation": "associated"},
             {"text": "5", "causal_relation": "co-occurrence"}, {"text": "6", "causal_relation": "co_occurrence"}])",
         "",
         {"causal|1|-|-|-|caused", "causal|2|-|-|-|enabled", "causal|3|-|-|-|prevented", "causal|4|-|-|-|co_occurrence",
          "causal|5|-|-|-|co_occurrence", "causal|6|-|-|-|co_occurrence"}},
        {"causal with an unknown relation",
         R"([{"kind": "causal", "text": "T", "causal_relation": "led_to"}])",
         "",
         {"causal|T|-|-|-|-"}},
        {"unknown relation keeps the kind word",
         R"([{"kind": " LESSON ", "text": "T", "causal_relation": "led_to"}])",
         "",
         {"lesson|T|-|-|-|-"}},
        {"unknown kind words are facts",
         R"([{"kind": "opinion", "text": "A"}, {"kind": "", "text": "B"}])",
         "",
         {"fact|A|-|-|-|-", "fact|B|-|-|-|-"}},
        {"placeholder date takes the session date",
         R"([{"text": "T", "date": "DATE"}])",
         "2025-01-02",
         {"fact|T|2025-01-02|-|-|-"}},
        {"placeholder date, session date not a date",
         R"([{"text": "T", "date": "DATE"}])",
         "yesterday",
         {"fact|T|-|-|-|-"}},
        {"session date trimmed", R"([{"text": "T"}])", " 2025-01-02 ", {"fact|T|2025-01-02|-|-|-"}},
        {"own date trimmed", R"([{"text": "T", "date": " 2024-02-29 "}])", "2025-01-02", {"fact|T|2024-02-29|-|-|-"}},
        {"impossible own date", R"([{"text": "T", "date": "2023-02-29"}])", "2025-01-02", {"fact|T|2025-01-02|-|-|-"}},
        {"own date with a time", R"([{"text": "T", "date": "2024-03-01T10:00"}])", "", {"fact|T|-|-|-|-"}},
        {"date as a number", R"([{"text": "T", "date": 20240301}])", "2025-01-02", {"fact|T|2025-01-02|-|-|-"}},
        {"supersedes forms",
         R"([{"text": "1", "supersedes": " likes coffee "}, {"text": "2", "supersedes": "null"},
             {"text": "3", "supersedes": "   "}, {"text": "4", "supersedes": ["a"]}, {"text": "5", "supersedes": null}])",
         "",
         {"fact|1|-|likes coffee|-|-", "fact|2|-|-|-|-", "fact|3|-|-|-|-", "fact|4|-|-|-|-", "fact|5|-|-|-|-"}},
        {"decision forms",
         R"([{"text": "1", "decision": ""}, {"text": "2", "decision": "  x"},
                               {"text": "3", "decision": null}])",
         "",
         {"fact|1|-|-|-|-", "fact|2|-|-|  x|-", "fact|3|-|-|-|-"}},
        {"unicode repeats", R"([{"text": "ÉTÉ à Paris"}, {"text": "été À PARIS "}])", "", {"fact|ÉTÉ à Paris|-|-|-|-"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.reply, c.session_date), c.want) << c.name;
}

TEST(LlmExtractorParse, FenceRemoval) {
    const std::pair<std::string, std::string> cases[] = {
        {"  [1]  ", "[1]"},
        {"```json\n[1]\n```", "[1]"},
        {"```\n[1]\n```", "[1]"},
        {"```json [1]", "[1]"},
        {"```JSON\n[1]\n```", "JSON\n[1]"},
        {"[1]\n```", "[1]\n```"},
        {"```", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(strip_reply_fence(in), want) << in;
}

}  // namespace
}  // namespace qv::llm
