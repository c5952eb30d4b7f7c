// The recall debugging routes: their parameters (form decoding, the topk
// rule), the answer built from one unified recall, and the audit listing.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/commands/http/recall_debug.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops/recall_debug.h"
#include "corelib/store/facts.h"
#include "corelib/util/json.h"
#include "corelib/util/url.h"
#include "tests/cpp/decision_util.h"

namespace qv::cli::commands::misc {
namespace {

namespace http = server::http;

std::shared_ptr<memory::Memory> open_memory() {
    // The label passed here comes back as "server" in the audit listing, which a test below
    // compares.
    auto m = memory::Memory::open_in_memory("mcp-http");
    if (!m.ok()) ADD_FAILURE() << m.error().to_string();
    return std::move(m).value();
}

// Member names of `text`'s top-level object in the order written.
std::vector<std::string> member_order(const std::string& text) {
    std::vector<std::string> names;
    auto j = json::parse_ordered(text);
    // Text that does not parse gives an empty list, so a comparison with expected names fails
    // instead of the helper stopping the test.
    if (!j.ok()) return names;
    for (const auto& [k, v] : j->items()) names.push_back(k);
    return names;
}

// Plays the part of the server for one request: it calls the handler, takes the deferred work and
// runs it at once on the test's own thread. The work must end in a Response with status ok and a
// JSON content type. A wrong kind of outcome is reported as a failure and gives an empty body.
std::string run(const http::Handler& handler, const std::string& target) {
    http::Request req;
    req.msg.target(target);
    http::Outcome out = handler(req);
    // This points into `out`, which therefore has to outlive the call to work() below.
    auto* deferred = std::get_if<http::Deferred>(&out);
    if (deferred == nullptr) {
        ADD_FAILURE() << "the work is not deferred to the worker pool";
        return {};
    }
    http::Outcome done = deferred->work();
    auto* answered = std::get_if<http::Response>(&done);
    if (answered == nullptr) {
        ADD_FAILURE() << "the work hands on instead of answering";
        return {};
    }
    http::Response res = std::move(*answered);
    EXPECT_EQ(res.result(), http::HttpStatus::ok);
    EXPECT_EQ(res[http::bhttp::field::content_type], "application/json");
    return res.body();
}

TEST(RecallDebug, TopkRule) {
    // A number is clamped to 1 through 50, so "0" becomes 1 and "51" becomes 50. Anything else
    // falls back to 10: a missing value, blanks, a minus sign even before zero, or 25 digits that
    // overflow instead of being clamped. Leading zeros are harmless, however many there are, and
    // so is one plus sign.
    const std::vector<std::pair<std::optional<std::string_view>, uint64_t>> cases = {
        {std::nullopt, 10},
        {"", 10},
        {"0", 1},
        {"1", 1},
        {"50", 50},
        {"51", 50},
        {"1000", 50},
        {"+7", 7},
        {"007", 7},
        {"-1", 10},
        {"-0", 10},
        {"abc", 10},
        {" 7", 10},
        {"7 ", 10},
        {"+", 10},
        {"-", 10},
        {"1234567890123456789012345", 10},
        {"00000000000000000042", 42},
    };
    for (const auto& [value, topk] : cases) EXPECT_EQ(parse_topk(value), topk) << value.value_or("(absent)");
}

TEST(RecallDebug, FormDecoding) {
    using Form = std::map<std::string, std::string>;
    // The last of several equal names wins, and empty segments between ampersands are skipped,
    // while a name without "=" gets an empty value and "=x" gets an empty name. "1%2" ends in an
    // incomplete escape and stays as written.
    const std::vector<std::pair<std::string, Form>> cases = {
        {"query=red+car&topk=0", {{"query", "red car"}, {"topk", "0"}}},
        {"query=a&query=b", {{"query", "b"}}},
        {"query=%E2%9C%93%20x", {{"query", "\xE2\x9C\x93 x"}}},
        {"query=%FF", {{"query", "\xEF\xBF\xBD"}}},  // invalid UTF-8 replaced
        {"&&query&=x&a%2Bb=1%2", {{"query", ""}, {"", "x"}, {"a+b", "1%2"}}},
        {"", {}},
    };
    for (const auto& [query, form] : cases) EXPECT_EQ(url::form_decode(query), form) << query;
}

TEST(RecallDebug, AnswerMembersInByteOrderFactsFirst) {
    auto m = open_memory();
    // One fact and two decisions all mention "red car". That makes three hits at the default topk,
    // and two when topk is 1: the fact and one of the decisions.
    ASSERT_TRUE(store::upsert_fact(m->store(), "car colour", "red car paint", "user", "test", 0.9).ok());
    testing_causal::record(m->store(), testing_causal::decision("painted the red car", "the red car sold fast"));
    testing_causal::record(m->store(), testing_causal::decision("washed the red car", "red car looked new"));

    auto handler = debug_recall_handler(m);
    std::string body = run(handler, "/debug/recall?query=red+car&topk=0");
    EXPECT_EQ(member_order(body), (std::vector<std::string>{"activated_nodes", "hop_counts_surfaced", "latency_ms",
                                                            "max_hop", "mode", "query", "results", "seeds"}));
    auto answer = json::parse(body);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ((*answer)["query"], "red car");
    const size_t at_one = (*answer)["results"].size();  // topk 0 is 1: one hit of each layer at most

    body = run(handler, "/debug/recall?query=red+car");
    answer = json::parse(body);
    ASSERT_TRUE(answer.ok());
    const auto& results = (*answer)["results"];
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(at_one, 2u);
    EXPECT_EQ(member_order(results[0].dump()), (std::vector<std::string>{"content", "explain", "key", "rank"}));
    // rfind with position 0 matches only at the start, so this tests for the "fact:" prefix. The
    // same idiom picks out the causal results below.
    EXPECT_EQ(results[0]["key"].get<std::string>().rfind("fact:", 0), 0u) << body;
    EXPECT_EQ(results[0]["content"], "[user] car colour = \"red car paint\"");
    bool causal_seen = false;
    uint64_t last_rank = 0;
    for (const auto& r : results) {
        // Ranks may repeat but must not fall from one result to the next.
        EXPECT_GE(r["rank"].get<uint64_t>(), last_rank);
        last_rank = r["rank"].get<uint64_t>();
        bool causal = r["key"].get<std::string>().rfind("causal:", 0) == 0;
        // Facts are required to come before causal results only when the answer reports the
        // "spread" mode; in another mode the two kinds may be mixed. The check after the loop
        // makes sure a causal result was there at all.
        if ((*answer)["mode"] == "spread") {
            EXPECT_FALSE(causal_seen && !causal) << body;  // facts first
        }
        causal_seen = causal_seen || causal;
    }
    EXPECT_TRUE(causal_seen) << body;
    for (const auto& s : (*answer)["seeds"])
        EXPECT_EQ(member_order(s.dump()), (std::vector<std::string>{"id", "source"}));

    // Both recalls were audited under the Memory's label, the newest first.
    std::string listing = run(debug_recalls_handler(m->store()), "/debug/recalls?ignored=1");
    auto recalls = json::parse(listing);
    ASSERT_TRUE(recalls.ok());
    // One row for each of the two recalls above. The unknown parameter in the listing's target
    // changes nothing.
    ASSERT_EQ((*recalls)["recalls"].size(), 2u);
    const auto& newest = (*recalls)["recalls"][0];
    EXPECT_EQ(member_order(newest.dump()).front(), "activated_nodes");
    EXPECT_EQ(newest["server"], "mcp-http");
    EXPECT_EQ(newest["query"], "red car");
    // A higher id at the front is what shows the listing to be newest first, since both recalls
    // carry the same query.
    EXPECT_GT(newest["id"], (*recalls)["recalls"][1]["id"]);
}

TEST(RecallDebug, UnreadableAuditAnswersAnError) {
    auto m = open_memory();
    // Renaming the table makes the listing's query fail while the store stays open. The helper
    // still insists on status ok, so the failure has to arrive as a JSON object whose single
    // member is "error", carrying SQLite's message.
    testing_causal::exec(m->store(), "ALTER TABLE recall_audit RENAME TO recall_audit_away");
    auto answer = json::parse(run(debug_recalls_handler(m->store()), "/debug/recalls"));
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->size(), 1u);
    EXPECT_NE((*answer)["error"].get<std::string>().find("no such table: recall_audit"), std::string::npos)
        << answer->dump();
}

TEST(RecallDebug, EmptyQueryStillRecalls) {
    auto m = open_memory();
    // This calls the function that builds the answer directly, without a handler or parameter
    // parsing. An empty query must give an empty array of results, not null or a missing member.
    auto answer = memory::ops::recall_debug_answer(*m, "", 10);
    EXPECT_EQ(answer["query"], "");
    EXPECT_EQ(answer["results"], json::Json::array());
    std::string listing = run(debug_recalls_handler(m->store()), "/debug/recalls");
    auto recalls = json::parse(listing);
    ASSERT_TRUE(recalls.ok());
    // A recall that finds nothing is audited like the others: one row, with the query kept as an
    // empty string and the task tag null.
    ASSERT_EQ((*recalls)["recalls"].size(), 1u);
    EXPECT_EQ((*recalls)["recalls"][0]["query"], "");
    EXPECT_EQ((*recalls)["recalls"][0]["task_tag"], nullptr);
}

}  // namespace
}  // namespace qv::cli::commands::misc
