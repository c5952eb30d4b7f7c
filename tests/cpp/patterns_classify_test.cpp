/*
 * Checks the rules that judge mined patterns, first for a pair of items and then for a group of
 * edges. classify_pair turns two items and their similarity into a relation, a direction, a note
 * and a confidence. record_stratum gathers edges by task tag into a record, from which
 * strata_verdict then decides whether the tags differ enough to mean something. Both tests are
 * tables of cases, and each failure prints the name of its case.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "corelib/pattern_mining/classify.h"

namespace {

using namespace qv;
using namespace qv::patterns;
using namespace qv::patterns::classify;
using Tag = std::optional<std::string>;

// Builds an item backed by an edge, whose outcome text, tag and time drive the verdict. The
// default time gives two decisions equal times, so a case that expects a refinement must set them
// itself.
PatternItem decision(const std::string& id, const std::string& text, const std::string& outcome, Tag tag,
                     int64_t event_time = 100) {
    store::CausalEdge e;
    e.from_id = id;
    e.from_text = text;
    e.to_text = outcome;
    e.task_tag = std::move(tag);
    e.event_time = event_time;
    return {id, text, std::make_shared<const store::CausalEdge>(std::move(e))};
}

// The null edge is what makes an item a fact: it has no outcome, tag or time to compare.
PatternItem fact(const std::string& id, const std::string& text) { return {id, text, nullptr}; }

// Covers how the rules give way to each other. A failure and a later success under one tag refine;
// otherwise a failure beside anything that did not fail contradicts. Two equal results repeat only
// across different tags, and what is left is merely similar. A pair with a fact in it skips all of
// this, whatever the decision's outcome.
TEST(PatternClassify, RelationDirectionNoteAndConfidence) {
    const double j = 0.7;
    struct Case {
        const char* name;
        // Passed in this order, which is also the direction expected in most cases. The exceptions
        // are a refinement, which runs from the failed item, and a fact paired with a decision,
        // which starts at the fact.
        PatternItem a, b;
        const char* relation;
        const char* from;
        const char* to;
        // Compared whole, so the arrow counts too: → for a refinement, which has a direction, and
        // ≈ for the other relations.
        const char* note;
        // Share of the similarity that is kept as confidence. With 0.7, a refinement gives 0.7 x
        // 0.85 = 0.595, a contradiction 0.56, a repetition 0.63, and a plain similar pair the full
        // 0.7.
        double factor;
    } cases[] = {
        {"failure then later success under one tag refines", decision("d1", "A", "deploy failed", "api", 100),
         decision("d2", "B", "deploy succeeded", "api", 200), "refines", "d1", "d2", "\"A\" → \"B\" (改进: 失败后成功)",
         0.85},
        {"success first, failure later: the later failure refines nothing",
         decision("d1", "A", "deploy failed", "api", 200), decision("d2", "B", "deploy succeeded", "api", 100),
         "contradicts", "d1", "d2", "\"A\" ≈ \"B\" (结果矛盾: 一方失败一方未失败)", 0.8},
        {"the refinement runs from the failed one whatever the index",
         decision("d1", "A", "deploy succeeded", "api", 300), decision("d2", "B", "deploy failed", "api", 100),
         "refines", "d2", "d1", "\"B\" → \"A\" (改进: 失败后成功)", 0.85},
        {"equal times give no refinement", decision("d1", "A", "deploy failed", "api", 100),
         decision("d2", "B", "deploy succeeded", "api", 100), "contradicts", "d1", "d2",
         "\"A\" ≈ \"B\" (结果矛盾: 一方失败一方未失败)", 0.8},
        {"two failures under different tags repeat", decision("d1", "A", "deploy failed", "api"),
         decision("d2", "B", "build failed", "cli"), "repeated", "d1", "d2", "\"A\" ≈ \"B\" (跨任务重复: 都失败)", 0.9},
        {"a tag and none differ", decision("d1", "A", "deploy failed", "api"), decision("d2", "B", "build failed", {}),
         "repeated", "d1", "d2", "\"A\" ≈ \"B\" (跨任务重复: 都失败)", 0.9},
        {"two successes under different tags repeat", decision("d1", "A", "all ok", "api"),
         decision("d2", "B", "tests passed", "cli"), "repeated", "d1", "d2", "\"A\" ≈ \"B\" (跨任务重复: 都成功)", 0.9},
        {"no tag on either is one stratum", decision("d1", "A", "deploy failed", {}),
         decision("d2", "B", "build failed", {}), "similar_to", "d1", "d2", "\"A\" ≈ \"B\" (相似决策)", 1.0},
        {"a failure beside a neutral outcome contradicts", decision("d1", "A", "deploy failed", "api"),
         decision("d2", "B", "nothing to report", "cli"), "contradicts", "d1", "d2",
         "\"A\" ≈ \"B\" (结果矛盾: 一方失败一方未失败)", 0.8},
        {"a success beside a neutral outcome is similar", decision("d1", "A", "all ok", "api"),
         decision("d2", "B", "nothing to report", "cli"), "similar_to", "d1", "d2", "\"A\" ≈ \"B\" (相似决策)", 1.0},
        {"a fact before a decision", fact("fact:3", "db: postgres"), decision("d2", "B", "deploy failed", "api"),
         "similar_to", "fact:3", "d2", "\"db: postgres\" ≈ \"B\" (事实关联)", 0.8},
        {"a decision before a fact: still from the fact", decision("d1", "A", "deploy failed", "api"),
         fact("fact:9", "k: v"), "similar_to", "fact:9", "d1", "\"k: v\" ≈ \"A\" (事实关联)", 0.8},
        {"two facts", fact("fact:1", "a: b"), fact("fact:2", "c: d"), "similar_to", "fact:1", "fact:2",
         "\"a: b\" ≈ \"c: d\" (事实关联)", 0.8},
    };
    for (const auto& c : cases) {
        const Classification got = classify_pair(c.a, c.b, j);
        EXPECT_EQ(got.relation, c.relation) << c.name;
        EXPECT_EQ(got.from_id, c.from) << c.name;
        EXPECT_EQ(got.to_id, c.to) << c.name;
        EXPECT_EQ(got.note, c.note) << c.name;
        // Compared with a tolerance of a few units in the last place, since the product may be
        // rounded differently on the two sides.
        EXPECT_DOUBLE_EQ(got.confidence, j * c.factor) << c.name;
    }
}

// Two verdicts are checked. Confounded means fewer than two strata, so an empty record counts as
// well. Simpson needs one stratum with only positive outcomes beside another that holds a failure;
// a neutral neighbour is not enough.
TEST(PatternClassify, StrataVerdicts) {
    // Sets only the tag and the outcome text, the two inputs that the cases vary.
    auto edge = [](Tag tag, const std::string& outcome) {
        store::CausalEdge e;
        e.task_tag = std::move(tag);
        e.to_text = outcome;
        return e;
    };
    struct Case {
        const char* name;
        std::vector<store::CausalEdge> edges;
        // Expected in sorted order, not in order of arrival: the first case records cli before
        // api. A missing tag appears as "untagged", while an empty one stays "", so the two never
        // merge.
        std::vector<std::string> strata;
        bool confounded;
        bool simpson;
    } cases[] = {
        {"api positive only beside cli mixed",
         {edge("cli", "deploy failed"), edge("api", "all ok"), edge("cli", "all ok")},
         {"api", "cli"},
         false,
         true},
        {"api positive only beside cli neutral only",
         {edge("api", "all ok"), edge("cli", "no news")},
         {"api", "cli"},
         false,
         false},
        {"one stratum", {edge("api", "all ok"), edge("api", "deploy failed")}, {"api"}, true, false},
        {"no strata (facts only)", {}, {}, true, false},
        {"untagged and an empty tag are two strata",
         {edge({}, "all ok"), edge("", "deploy failed")},
         {"", "untagged"},
         false,
         true},
    };
    for (const auto& c : cases) {
        // A fresh record for each case, since strata pile up in it; the verdict is taken only
        // after all edges are in.
        StratumRecord record;
        for (const auto& e : c.edges) record_stratum(record, e);
        const StrataVerdict v = strata_verdict(record);
        EXPECT_EQ(v.strata, c.strata) << c.name;
        EXPECT_EQ(v.confounded, c.confounded) << c.name;
        EXPECT_EQ(v.simpson, c.simpson) << c.name;
    }
}

}  // namespace
