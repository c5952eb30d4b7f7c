// Every operation that matches caller text with LIKE answers a query of any
// length (a pasted log, up to the 4 MiB an HTTP body may hold), with the rows
// LIKE would give without its limit on pattern length, and the matcher walks
// only the texts long enough to hold the query; every keyword operation works
// once per distinct token of such a query, not once per place.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "corelib/hippocampus/graph.h"
#include "corelib/memory/ops.h"
#include "corelib/memory/ops/recall_debug.h"
#include "corelib/sqlite/like_any_length.h"
#include "corelib/tokens/tokenizer.h"
#include "tests/cpp/graph_rows_util.h"
#include "tests/cpp/like_steps_util.h"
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

// The log is in a decision (intervention_query, search_patterns) and in its
// outcome (trace_cause, trace_cause_chain); an earlier decision led to the
// logged one, and a pattern links the two decisions.
void add_logged_episode(const store::CausalStore& s, const std::string& log) {
    add_chunk(s, "dlog", "replayed " + log + " on staging", 1);
    add_chunk(s, "olog", "crashed with " + log + " at dawn", 2);
    add_chunk(s, "dprev", "restart the cluster", 3);
    add_edge(s, "dlog", "olog", "caused", 0.9, 10);
    add_edge(s, "dprev", "dlog", "caused", 0.8, 11);
    add_meta(s, "dlog", "dprev", 0.6);
}

class OpsLongQuery : public MemoryOpsTest {
protected:
    void SetUp() override {
        MemoryOpsTest::SetUp();
        // A blank stretch longer than any blank query is in another outcome
        // (search_causal).
        add_logged_episode(s(), log_);
        add_chunk(s(), "oblank", "padded" + std::string(kLong + 10, ' ') + "report", 4);
        add_edge(s(), "dprev", "oblank", "caused", 0.7, 12);
        // Short episodes and patterns beside them, which no long query fits.
        for (int i = 0; i < kShort; ++i) {
            add_chunk(s(), fmt::format("dshort{}", i), fmt::format("|of-a=the; step {}", i), 5 + i);
            add_chunk(s(), fmt::format("oshort{}", i), fmt::format("|a-of=and; done {}", i), 5 + i);
            add_edge(s(), fmt::format("dshort{}", i), fmt::format("oshort{}", i), "caused", 0.95, 20 + i);
            add_meta(s(), fmt::format("dshort{}", i), fmt::format("oshort{}", i), 0.65);
        }
    }

    // An episode and a fact whose one stored word, "zephyr", a query finds.
    void record_one_word_episode() {
        using namespace memory::ops;
        ASSERT_TRUE(record_decision(m_, {.decision = "deploy zephyr canary",
                                         .outcome = "canary held steady",
                                         .relation = "caused",
                                         .task_tag = "ops"})
                        .starts_with("✅"));
        ASSERT_TRUE(record_fact(m_, {.key = "zephyr", .value = "listens on port seven"}).starts_with("✅"));
    }

    static constexpr size_t kLong = 60'000;
    static constexpr size_t kMiB = size_t{1} << 20;
    static constexpr int kShort = 100;
    // The stored texts that hold a long run of the log: the decision and
    // the outcome holding it, and the padded outcome. A LIKE search walks
    // each at most this often in one operation.
    static constexpr uint64_t kLongTexts = 3;
    static constexpr uint64_t kWalksPerText = 2;
    const std::string log_ = pasted_log(4 * kMiB + 5'000);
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
    std::string absent_whole = log_.substr(0, 4 * kMiB);
    absent_whole[2 * kMiB] = '#';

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
        {"1 MiB", log_.substr(0, kMiB), true},          {"4 MiB", log_.substr(0, 4 * kMiB), true},
        {"4 MiB found nowhere", absent_whole, false},
    };
    for (const auto& op : operations) {
        for (const auto& q : queries) {
            SCOPED_TRACE(fmt::format("{}, a query {}", op.name, q.what));
            const auto before = sqlite::like_work();
            const std::string answer = op.run(m_, q.text);
            // The short texts beside them are refused by their length alone.
            if (q.text.size() > 100) {
                EXPECT_LE(sqlite::like_work().texts - before.texts, kLongTexts * kWalksPerText);
            }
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

// Every operation that searches by keyword answers a query of more tokens
// than a statement may bind (by number or not) as it answers a short one:
// the episode and the fact that hold its one stored word are found, and no
// operation fails.
TEST_F(OpsLongQuery, EveryKeywordSearchAnswersAQueryOfAnyNumberOfTokens) {
    using namespace memory::ops;
    ASSERT_NO_FATAL_FAILURE(record_one_word_episode());
    struct Search {
        const char* name;
        std::function<std::string(const std::string&)> run;
        std::string found;  // in the answer
    };
    const std::vector<Search> searches = {
        {"search_causal", [&](const std::string& q) { return search_causal(m_, {.query = q}); },
         "deploy zephyr canary"},
        {"search_facts", [&](const std::string& q) { return search_facts(m_, {.query = q}); }, "listens on port seven"},
        {"search_memory", [&](const std::string& q) { return search_memory(m_, {.query = q}); },
         "deploy zephyr canary"},
        {"intervention_query", [&](const std::string& q) { return intervention_query(m_, {.action = q}); },
         "canary held steady"},
        {"counterfactual_query",
         [&](const std::string& q) { return counterfactual_query(m_, {.decision = q, .alternative = "roll back"}); },
         "canary held steady"},
        {"reconstruct_lesson", [&](const std::string& q) { return reconstruct_lesson(m_, {.query = q}); },
         "canary held steady"},
        {"/debug/recall", [&](const std::string& q) { return recall_debug_answer(*m_, q, 10)["results"].dump(); },
         "deploy zephyr canary"},
    };
    // Distinct words past SQLite's limits on a statement's parameters: 32,766
    // anonymous ones, numbers up to 250,000.
    std::string many;
    for (int i = 0; i < 260'000; ++i) many += fmt::format("k{} ", i);
    const std::vector<std::pair<const char*, std::string>> queries = {
        {"one word", "zephyr"},
        {"260,000 distinct words", many + "zephyr"},
        {"the word 400,000 times",
         [] {
             std::string q;
             for (int i = 0; i < 400'000; ++i) q += "zephyr ";
             return q;
         }()},
    };
    for (const auto& s : searches) {
        for (const auto& [what, q] : queries) {
            SCOPED_TRACE(fmt::format("{}, {}", s.name, what));
            const std::string answer = s.run(q);
            EXPECT_FALSE(answer.starts_with("❌")) << answer.substr(0, 300);
            EXPECT_NE(answer.find(s.found), std::string::npos) << answer.substr(0, 300);
        }
    }
}

// Every operation that takes text does its keyword work once per distinct
// token of a query that repeats a few words a great many times (a pasted
// log): it sorts the distinct tokens, never the places, and a write lays a
// text into the graph's term index with a look-up per distinct word.
TEST_F(OpsLongQuery, EveryTextTakingOperationWorksPerDistinctTokenNotPerPlace) {
    using namespace memory::ops;
    ASSERT_NO_FATAL_FAILURE(record_one_word_episode());
    constexpr int kWords = 25;
    constexpr int kRepeats = 2'000;
    std::string line;
    for (int w = 0; w < kWords; ++w) line += fmt::format("k{} ", w);
    line += "zephyr canary\n";
    std::string q;
    for (int r = 0; r < kRepeats; ++r) q += line;
    // The distinct tokens of everything an operation is handed (its query,
    // an alternative or an outcome beside it), with room for the few
    // searches an operation makes of them.
    constexpr uint64_t kDistinct = kWords + 8;
    constexpr uint64_t kSearchesPerOperation = 12;
    constexpr uint64_t kPlaces = uint64_t{kWords + 2} * kRepeats;

    struct Operation {
        const char* name;
        std::function<std::string(const std::string&)> run;
    };
    const std::vector<Operation> operations = {
        {"search_causal", [&](const std::string& t) { return search_causal(m_, {.query = t}); }},
        {"search_facts", [&](const std::string& t) { return search_facts(m_, {.query = t}); }},
        {"search_memory", [&](const std::string& t) { return search_memory(m_, {.query = t}); }},
        {"trace_cause", [&](const std::string& t) { return trace_cause(m_, {t}); }},
        {"trace_cause_chain", [&](const std::string& t) { return trace_cause_chain(m_, {.outcome_description = t}); }},
        {"intervention_query", [&](const std::string& t) { return intervention_query(m_, {.action = t}); }},
        {"counterfactual_query",
         [&](const std::string& t) { return counterfactual_query(m_, {.decision = t, .alternative = "roll back"}); }},
        {"search_patterns", [&](const std::string& t) { return search_patterns(m_, {.query = t}); }},
        {"reconstruct_lesson", [&](const std::string& t) { return reconstruct_lesson(m_, {.query = t}); }},
        {"/debug/recall", [&](const std::string& t) { return recall_debug_answer(*m_, t, 10)["results"].dump(); }},
        {"record_decision",
         [&](const std::string& t) {
             return record_decision(
                 m_, {.decision = t, .outcome = t + " failed", .relation = "caused", .task_tag = "pasted"});
         }},
        {"record_fact", [&](const std::string& t) { return record_fact(m_, {.key = "pasted", .value = t}); }},
        {"remember", [&](const std::string& t) { return remember(m_, {.messages = t}); }},
    };
    for (const auto& op : operations) {
        SCOPED_TRACE(op.name);
        const uint64_t sorted = patterns::tokenizer::sorted_entries();
        const uint64_t looked_up = hippocampus::term_index_lookups();
        const std::string answer = op.run(q);
        EXPECT_FALSE(answer.starts_with("❌")) << answer.substr(0, 300);
        EXPECT_LE(patterns::tokenizer::sorted_entries() - sorted, kDistinct * kSearchesPerOperation)
            << "of " << kPlaces << " places";
        EXPECT_LE(hippocampus::term_index_lookups() - looked_up, kDistinct * kSearchesPerOperation)
            << "of " << kPlaces << " places";
    }
}

namespace {

// A pasted log of `bytes` bytes: three lines over and over, with
// snake_case names (a "_" in a query is a wildcard). A query of its first
// lines that ends in a word it does not hold nearly matches at every third
// line, which a matcher that backtracks pays the query's length for.
std::string snake_case_log(size_t bytes) {
    std::string log;
    for (size_t line = 0; log.size() < bytes; ++line) {
        switch (line % 3) {
            case 0: log += "INFO worker_3 GET /api/items/7 status_code=200\n"; break;
            case 1: log += "WARN pool_timeout retry_count=2 elapsed_ms=4\n"; break;
            default: log += "DEBUG heartbeat_ok\n";
        }
    }
    log.resize(bytes);
    return log;
}

// One decision and its outcome hold a 2 MiB pasted log.
class OpsNearlyMatchingLog : public MemoryOpsTest {
protected:
    void SetUp() override {
        MemoryOpsTest::SetUp();
        add_logged_episode(s(), log_);
    }

    static constexpr size_t kMiB = size_t{1} << 20;
    const std::string log_ = snake_case_log(2 * kMiB);
};

}  // namespace

// Every operation that matches caller text, given the stored log's first
// MiB (its "_" wildcards) with a word at the end that the log does not hold,
// answers as when nothing matches, and given the MiB alone finds the log,
// with the matcher's steps within like_pattern.h's bound for each text it
// walked (a matcher that backtracks to its last "%" pays the query's length
// at every third line of the log: a minute or more for each miss).
TEST_F(OpsNearlyMatchingLog, EveryLikeSearchAnswersANearMissInLinearSteps) {
    using namespace memory::ops;
    const std::string found = log_.substr(0, kMiB);
    const std::string missing = found + "zebra_crossing";
    struct Operation {
        const char* name;
        std::function<std::string(const std::string&)> run;
        std::string nothing;  // the whole answer to the miss
        std::string found;    // how the answer to the match begins
    };
    const std::vector<Operation> operations = {
        {"trace_cause", [&](const std::string& q) { return trace_cause(m_, {q}); },
         "📭 No past decisions found that match this outcome.",
         "[hippocampus/reverse/l1] Activated 3/3 nodes via spreading activation:\n\n1. [95%+] \"replayed INFO"},
        {"trace_cause_chain", [&](const std::string& q) { return trace_cause_chain(m_, {.outcome_description = q}); },
         "📭 No multi-hop causal chains found. Try widening max_depth or lowering min_confidence.",
         "Found 1 causal chain(s) (showing 1, max_depth=3, min_conf=0.5):\n\nChain 1 (chain confidence: 72%):\n"},
        {"intervention_query", [&](const std::string& q) { return intervention_query(m_, {.action = q, .limit = 0}); },
         "[keyword] 📭 No precedent found for \"" + missing +
             "\" — absence of evidence is not evidence of safety. Proceed with caution, and record the outcome "
             "afterward with record_decision.",
         "[keyword] Predicted effect(s) of \"" + found + "\" — 1 chain(s) (showing 0, max_depth=3):\n\n"},
        {"search_patterns", [&](const std::string& q) { return search_patterns(m_, {.query = q}); },
         "📭 No cross-task patterns found matching your query.", "Found 1 cross-task pattern(s):\n\n1. \"replayed INFO"},
    };
    const size_t longest = log_.size() + std::string("crashed with  at dawn").size();
    for (const auto& op : operations) {
        for (const std::string* q : {&missing, &found}) {
            SCOPED_TRACE(fmt::format("{}, {} bytes", op.name, q->size()));
            const auto before = sqlite::like_work();
            const std::string answer = op.run(*q);
            const auto after = sqlite::like_work();
            if (q == &missing) {
                EXPECT_EQ(answer, op.nothing) << answer.substr(0, 300);
            } else {
                EXPECT_TRUE(answer.starts_with(op.found)) << answer.substr(0, 300);
            }
            const uint64_t walked = after.texts - before.texts;
            EXPECT_LE(walked, 2u);
            EXPECT_LE(static_cast<double>(after.steps - before.steps),
                      static_cast<double>(walked) * testing_like::like_step_bound("%" + *q + "%", longest));
        }
    }
}
