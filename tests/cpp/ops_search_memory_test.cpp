/*
 * Tests search_memory, which searches facts and causal lessons together and prints them as two
 * sections under one heading. The heading's tag tells whether spreading activation or the keyword
 * fallback answered. Most tests fill a store with kettle_memory, call run with the arguments that
 * matter and look for fragments of the reply, since ranks and scores inside the lines are not
 * pinned. Refused arguments and empty results are compared whole.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/store/facts.h"
#include "tests/cpp/decision_util.h"

namespace qv::memory::ops {
namespace {

using testing_causal::decision;
using testing_causal::record;

std::shared_ptr<Memory> open_memory() {
    auto m = Memory::open_in_memory("core");
    // A function that returns a value cannot use gtest's ASSERT macros, so the failure is recorded
    // with ADD_FAILURE.
    if (!m.ok()) ADD_FAILURE() << m.error().to_string();
    return std::move(m).value();
}

void fact(const std::shared_ptr<Memory>& m, const char* key, const std::string& value, double confidence,
          const char* scope = "user") {
    auto r = store::upsert_fact(m->store(), key, value, scope, "test", confidence);
    // Leaves only this helper when it fails; the calling test goes on, but is marked as failed.
    ASSERT_TRUE(r.ok()) << r.error().to_string();
}

// Unset members stay empty and reach search_memory that way, so its own defaults are under test.
// Cases name their members with designated initialisers, which must follow the order of
// declaration here.
struct Args {
    std::string query = "kettle";
    std::optional<std::string> scope;
    std::optional<std::string> detail;
    std::optional<uint64_t> max_tokens;
    std::optional<bool> explain;
};

std::string run(const std::shared_ptr<Memory>& m, const Args& a) {
    return search_memory(m, {.query = a.query,
                             .scope = a.scope,
                             .detail_level = a.detail,
                             .max_tokens = a.max_tokens,
                             .explain = a.explain});
}

TEST(OpsSearchMemory, RefusesBadArguments) {
    auto m = open_memory();
    struct Case {
        Args args;
        const char* want;
    };
    // Names must match exactly, including case, and an empty scope is not the same as none. The
    // last case has two bad arguments and reports the scope, so scope is checked before
    // detail_level.
    const Case cases[] = {
        {{.detail = "L2"}, "❌ Invalid detail_level 'L2' — use one of: l0, l1, l2"},
        {{.detail = "l3"}, "❌ Invalid detail_level 'l3' — use one of: l0, l1, l2"},
        {{.scope = "User"}, "❌ Invalid scope 'User' — use one of: user, session, agent"},
        {{.scope = ""}, "❌ Invalid scope '' — use one of: user, session, agent"},
        {{.scope = "team", .detail = "L9"}, "❌ Invalid scope 'team' — use one of: user, session, agent"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(m, c.args), c.want);
    // Refusals run no search, so no audit row is written.
    EXPECT_EQ(testing_causal::rows(m->store(), "recall_audit"), 0);
}

// Two facts and two lessons that all share the word "kettle".
std::shared_ptr<Memory> kettle_memory() {
    auto m = open_memory();
    // 12.5% is shown as 13%. The value 0.125 is exact in binary, so this is a true tie and shows
    // that halves round up.
    fact(m, "kettle_brand", "smeg", 0.125);
    // One character over the 60 that l2 shows, so the cut is 59 letters plus the ellipsis. At l0
    // the same value is cut to 39 plus the ellipsis.
    fact(m, "kettle_colour", std::string(61, 'x'), 1.0);
    auto d1 = decision("descale the kettle monthly", "kettle boils quicker", "positive");
    d1.confidence = 0.9;
    d1.task_tag = "home";
    record(m->store(), d1);
    // Keeps the tag that decision gives it, which is rendered as "[untagged]" next to "[home]"
    // above.
    record(m->store(), decision("replace kettle filter", "fewer flakes in tea", "positive"));
    return m;
}

TEST(OpsSearchMemory, RendersLevelsBudgetAndNotes) {
    auto m = kettle_memory();
    // Without a detail level the reply equals l2: quoted lessons and confidences, but no notes.
    const std::string l2 = run(m, {});
    EXPECT_TRUE(l2.starts_with("[unified/spread] Found 4 memories across 2 layer(s):\n\n📊 Facts (2):\n")) << l2;
    // The search text begins at the bracket that closes the scope, so the fact's rank number is
    // left open.
    EXPECT_NE(l2.find("] kettle_brand = \"smeg\" (confidence: 13%)\n"), std::string::npos) << l2;
    EXPECT_NE(l2.find("kettle_colour = \"" + std::string(59, 'x') + "…\" (confidence: 100%)\n"), std::string::npos)
        << l2;
    EXPECT_NE(
        l2.find(") [home] \"descale the kettle monthly\" →(caused)→ \"kettle boils quicker\" (confidence: 90%)\n"),
        std::string::npos)
        << l2;
    EXPECT_NE(l2.find(") [untagged] \"replace kettle filter\" →(caused)→ "), std::string::npos) << l2;
    EXPECT_NE(l2.find("\n\n🔗 Causal lessons (2):\n"), std::string::npos) << l2;
    // The arrow marks an explain note, which must not appear unless explain is set.
    EXPECT_EQ(l2.find("↳"), std::string::npos);

    // The lowest level drops confidences and the quotes around lessons, yet explain still adds a
    // note under each entry checked here.
    const std::string l0 = run(m, {.detail = "l0", .explain = true});
    EXPECT_NE(l0.find("kettle_colour = \"" + std::string(39, 'x') + "…\"\n    ↳ "), std::string::npos) << l0;
    EXPECT_NE(l0.find(") [home] descale the kettle monthly →(caused)→ kettle boils quicker\n    ↳ [seed]\n"),
              std::string::npos)
        << l0;

    // 250 units at l2 pay for the two facts only.
    const std::string cut = run(m, {.max_tokens = 250});
    // The section heading keeps its full count of 2 although no lesson is printed, and the
    // truncation line stands in for both.
    EXPECT_NE(cut.find("🔗 Causal lessons (2):\n… 2 more result(s) truncated (token budget)\n"), std::string::npos)
        << cut;
    EXPECT_TRUE(cut.ends_with("… 2 more result(s) truncated (token budget)\n"));
    EXPECT_NE(cut.find("kettle_brand"), std::string::npos);
    EXPECT_EQ(cut.find("descale"), std::string::npos);
}

// The wording of a query can limit the search to one layer. "why" and "chain" lead to lessons,
// while "what is", "when" and a date lead to facts. The kettle data would match in both layers, so
// a missing section comes from the wording and not from a lack of hits.
TEST(OpsSearchMemory, IntentNarrowsLayers) {
    auto m = kettle_memory();
    struct Case {
        const char* query;
        const char* want_section;
        const char* absent_section;
    };
    const Case cases[] = {
        {"why does the kettle", "🔗 Causal lessons (", "📊 Facts ("},
        {"what is the kettle", "📊 Facts (", "🔗 Causal lessons ("},
        {"kettle 2024-05-01", "📊 Facts (", "🔗 Causal lessons ("},
        {"kettle chain", "🔗 Causal lessons (", "📊 Facts ("},
        // Plain substring tests: "blockchain" holds "chain", "whenever" holds "when".
        {"kettle blockchain", "🔗 Causal lessons (", "📊 Facts ("},
        {"kettle whenever", "📊 Facts (", "🔗 Causal lessons ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const std::string text = run(m, {.query = c.query});
        // The heading must count the layers that were searched, in step with the section left out
        // below.
        EXPECT_NE(text.find("across 1 layer(s)"), std::string::npos) << text;
        EXPECT_NE(text.find(c.want_section), std::string::npos) << text;
        EXPECT_EQ(text.find(c.absent_section), std::string::npos) << text;
    }
    // Directory intent, and a digit without a date separator, keep both layers.
    for (const char* q : {"list of kettle", "kettle version 2"}) {
        // Both sections must survive here: "list of" is no reason to narrow, and the 2 in "version
        // 2" is not taken for a date.
        const std::string both = run(m, {.query = q});
        EXPECT_NE(both.find("across 2 layer(s)"), std::string::npos) << both;
    }
}

// The query takes one word from the fact's key and one from its value, and the tag in the first
// reply shows that the keyword fallback answered. Entries found this way still get a note under
// explain, marked as seeds.
TEST(OpsSearchMemory, FallbackNotesAreSeeds) {
    auto m = open_memory();
    // Stored under agent, so the same query must find nothing in session and this fact in agent.
    fact(m, "editor", "helix", 0.8, "agent");
    // Scope narrows facts on both paths.
    EXPECT_EQ(run(m, {.query = "editor helix", .scope = "session"}),
              "[unified/bm25] 📭 No memories found matching your query in any layer.");
    const std::string text = run(m, {.query = "editor helix", .scope = "agent", .detail = "l1", .explain = true});
    EXPECT_NE(text.find("#1 [agent] editor = \"helix\" (confidence: 80%)\n    ↳ [seed]\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace qv::memory::ops
