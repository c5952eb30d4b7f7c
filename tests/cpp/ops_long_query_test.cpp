// Every operation that matches caller text with LIKE answers a query of any
// length (a pasted log), with the rows LIKE would give without its limit on
// pattern length.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "corelib/memory/ops.h"
#include "corelib/tokens/tokenizer.h"
#include "tests/cpp/graph_rows_util.h"
#include "tests/cpp/memory_ops_fixture.h"

using namespace qv;
using namespace qv::testing_graph;

namespace {

// A pasted log of `bytes` bytes made of stop words between marks: it has no
// keyword, so the graph recall that trace_cause asks first finds nothing.
std::string pasted_log(size_t bytes) {
    using patterns::tokenizer::STOP_WORDS;
    std::string log;
    for (size_t line = 0; log.size() < bytes; ++line) {
        log += fmt::format("|{}-{}={};\n", STOP_WORDS[line % 24], STOP_WORDS[line * 7 % 24], STOP_WORDS[line * 5 % 24]);
    }
    log.resize(bytes);
    return log;
}

class OpsLongQuery : public MemoryOpsTest {
protected:
    void SetUp() override {
        MemoryOpsTest::SetUp();
        // The log is in a decision (intervention_query, search_patterns) and
        // in its outcome (trace_cause, trace_cause_chain); a blank stretch
        // longer than any blank query is in another outcome (search_causal).
        add_chunk(s(), "dlog", "replayed " + log_ + " on staging", 1);
        add_chunk(s(), "olog", "crashed with " + log_ + " at dawn", 2);
        add_chunk(s(), "dprev", "restart the cluster", 3);
        add_chunk(s(), "oblank", "padded" + std::string(kLong + 10, ' ') + "report", 4);
        add_edge(s(), "dlog", "olog", "caused", 0.9, 10);
        add_edge(s(), "dprev", "dlog", "caused", 0.8, 11);
        add_edge(s(), "dprev", "oblank", "caused", 0.7, 12);
        add_meta(s(), "dlog", "dprev", 0.6);
    }

    static constexpr size_t kLong = 60'000;
    const std::string log_ = pasted_log(kLong + 5'000);
};

struct LikeSearch {
    const char* name;
    std::function<std::string(const memory::ops::MemoryPtr&, const std::string&)> run;
    std::string found;        // in the answer when the query matches
    std::string nothing;      // in the answer when nothing matches
    std::string recall = {};  // how an answer from the graph recall begins
};

}  // namespace

TEST_F(OpsLongQuery, EveryLikeSearchAnswersAQueryOfAnyLength) {
    using namespace memory::ops;
    const std::vector<LikeSearch> operations = {
        // The graph recall answers first when a text holds the query as it
        // stands.
        {"trace_cause", [](const memory::ops::MemoryPtr& m, const std::string& q) { return trace_cause(m, {q}); },
         "Traced 2 possible cause(s):\n\n1. (#1) \"replayed ", "📭 No past decisions found that match this outcome.",
         "[hippocampus/reverse/l1] Activated 3/3 nodes via spreading activation:\n\n1. [95%+] \"replayed "},
        {"trace_cause_chain",
         [](const memory::ops::MemoryPtr& m, const std::string& q) {
             return trace_cause_chain(m, {.outcome_description = q});
         },
         "Found 1 causal chain(s) (showing 1, max_depth=3, min_conf=0.5):\n\nChain 1 (chain confidence: 72%):\n",
         "📭 No multi-hop causal chains found. Try widening max_depth or lowering min_confidence."},
        // limit 0 skips the keyword search: the decision text is matched.
        {"intervention_query",
         [](const memory::ops::MemoryPtr& m, const std::string& q) {
             return intervention_query(m, {.action = q, .limit = 0});
         },
         "\" — 1 chain(s) (showing 0, max_depth=3):\n\n", "📭 No precedent found for \""},
        {"search_patterns",
         [](const memory::ops::MemoryPtr& m, const std::string& q) { return search_patterns(m, {.query = q}); },
         "Found 1 cross-task pattern(s):\n\n", "📭 No cross-task patterns found matching your query."},
    };
    std::string shouted = log_;
    for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // 60,001 bytes: a "_" every 997 bytes, 5,000 bytes left to a "%".
    std::string wild = log_;
    for (size_t i = 3; i < wild.size(); i += 997) wild[i] = '_';
    wild.replace(30'000, 5'000, "%");
    std::string absent = log_.substr(0, kLong);
    absent[kLong / 2] = '#';

    struct Query {
        const char* what;
        std::string text;
        bool matches;
    };
    const std::vector<Query> queries = {
        {"49,998 bytes", log_.substr(0, 49'998), true}, {"49,999 bytes", log_.substr(0, 49'999), true},
        {"60,000 bytes", log_.substr(0, kLong), true},  {"the whole log", log_, true},
        {"in the other case", shouted, true},           {"with % and _", wild, true},
        {"short, with % and _", "|a-_=a;%|of-", true},  {"60,000 bytes found nowhere", absent, false},
    };
    for (const auto& op : operations) {
        for (const auto& q : queries) {
            SCOPED_TRACE(fmt::format("{}, a query {}", op.name, q.what));
            const std::string answer = op.run(m_, q.text);
            if (q.matches) {
                const bool recalled = !op.recall.empty() && answer.starts_with(op.recall);
                EXPECT_TRUE(recalled || answer.find(op.found) != std::string::npos) << answer.substr(0, 300);
            } else {
                EXPECT_NE(answer.find(op.nothing), std::string::npos) << answer.substr(0, 300);
            }
        }
    }
}

// A blank query lists the episodes whose text holds it, however long.
TEST_F(OpsLongQuery, BlankQueryOfAnyLengthListsTheEpisodesHoldingIt) {
    using memory::ops::search_causal;
    for (size_t blanks : {size_t{49'998}, size_t{49'999}, kLong}) {
        SCOPED_TRACE(blanks);
        const std::string answer = search_causal(m_, {.query = std::string(blanks, ' ')});
        EXPECT_TRUE(answer.starts_with("[keyword] Found 1 past episode(s) (showing 1):\n\n1. (#3) [untagged] "))
            << answer.substr(0, 300);
    }
}
