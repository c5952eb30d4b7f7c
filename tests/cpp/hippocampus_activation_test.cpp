#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "corelib/hippocampus/activation.h"
#include "corelib/hippocampus/patches.h"
#include "corelib/util/clock.h"
#include "corelib/util/text.h"

using namespace qv::hippocampus;

namespace {

NodeInput node(std::string id, std::string text, float q = 0.5f, std::optional<std::string> tag = std::nullopt) {
    NodeInput n;
    n.id = std::move(id);
    n.text = std::move(text);
    n.q_value = q;
    n.task_tag = std::move(tag);
    return n;
}

EdgeInput edge(std::string from, std::string to, EdgeKind kind = EdgeKind::Caused, float conf = 1.0f) {
    return {std::move(from), std::move(to), conf, true, kind};
}

// A chain n0 -> n1 -> ... -> n{len} of caused edges of confidence 1.0.
HippocampusGraph chain(int len, float seed_q) {
    std::vector<NodeInput> nodes;
    std::vector<EdgeInput> edges;
    for (int i = 0; i <= len; ++i)
        nodes.push_back(node("n" + std::to_string(i), "step " + std::to_string(i), i ? 0.5f : seed_q));
    for (int i = 0; i < len; ++i) edges.push_back(edge("n" + std::to_string(i), "n" + std::to_string(i + 1)));
    return assemble_graph(nodes, edges);
}

const ActivatedNode* find(const std::vector<ActivatedNode>& v, uint32_t node) {
    for (const auto& a : v) {
        if (a.node == node) return &a;
    }
    return nullptr;
}

}  // namespace

TEST(HippocampusActivation, CausedChainDecaysPerHopAndStopsAtFive) {
    // q 0.5: 0.75, then x0.7 per hop until the threshold.
    auto g = chain(7, 0.5f);
    auto out = spread_activation(g, {0}, false, false);
    const float want[] = {0.75f, 0.525f, 0.3675f, 0.25725f, 0.180075f, 0.1260525f};
    ASSERT_EQ(out.size(), 6u);
    for (uint32_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[i].node, i);
        EXPECT_NEAR(out[i].activation, want[i], 1e-6);
        EXPECT_EQ(out[i].hop, i);
        EXPECT_EQ(out[i].parent.has_value(), i > 0);
        if (i > 0) {
            EXPECT_EQ(out[i].parent->node, i - 1);
            EXPECT_EQ(out[i].parent->kind, EdgeKind::Caused);
        }
    }
    // q 1.0: hop 6 would still reach 0.1176, but spreading stops after hop 5.
    auto g1 = chain(8, 1.0f);
    auto out1 = spread_activation(g1, {0}, false, false);
    ASSERT_EQ(out1.size(), 6u);
    EXPECT_EQ(out1.back().hop, 5);
    EXPECT_EQ(find(out1, 6), nullptr);
    // Reverse mode walks from the effect back to its causes.
    auto back = spread_activation(g, {2}, true, false);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[1].node, 1u);
    EXPECT_EQ(back[2].node, 0u);
}

TEST(HippocampusActivation, SeedStrengthScalesHalfOfTheStart) {
    struct Case {
        float q, strength, start;
    };
    const Case cases[] = {
        {0.5f, 1.0f, 0.75f},    // a plain seed keeps q * 0.5 + 0.5
        {1.0f, 1.0f, 1.0f},     //
        {0.5f, 0.5f, 0.5625f},  // half of the start scales with the match
        {0.5f, 0.0f, 0.375f},   // the weakest match still fires
        {0.0f, 0.0f, 0.25f},    //
        {0.5f, 3.0f, 0.75f},    // clamped into [0, 1]
        {0.5f, -1.0f, 0.375f},  //
        {0.5f, NAN, 0.375f},    // NaN is no match
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.q << " " << c.strength);
        EXPECT_FLOAT_EQ(seed_activation(c.q, c.strength), c.start);
        auto g = chain(1, c.q);
        auto out = spread_activation(g, {0}, {c.strength}, false, false);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_FLOAT_EQ(find(out, 0)->activation, c.start);
        EXPECT_FLOAT_EQ(find(out, 1)->activation, c.start * 0.7f);
    }
    // Seeds past the end of the strengths are plain seeds.
    auto g = chain(3, 0.5f);
    auto out = spread_activation(g, {0, 2}, {0.0f}, false, false);
    EXPECT_FLOAT_EQ(find(out, 0)->activation, 0.375f);
    EXPECT_FLOAT_EQ(find(out, 2)->activation, 0.75f);
}

TEST(HippocampusActivation, SignedSharedAndOverwrittenActivations) {
    // s -prevented-> p; s -fact x5-> f1..f5; s -caused-> c; s -> x (+0.3) and y -> x (-0.3) cancel.
    std::vector<NodeInput> nodes = {node("s", "seed"), node("p", "prevented"), node("c", "caused"), node("x", "cancel"),
                                    node("y", "neg seed", 0.5f)};
    std::vector<EdgeInput> edges = {edge("s", "p", EdgeKind::Prevented), edge("s", "c")};
    for (int i = 1; i <= 5; ++i) {
        nodes.push_back(node("f" + std::to_string(i), "fact"));
        edges.push_back(edge("s", "f" + std::to_string(i), EdgeKind::Fact));
    }
    auto g = assemble_graph(nodes, edges);
    auto out = spread_activation(g, {0}, false, false);
    const auto* p = find(out, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_FLOAT_EQ(p->activation, 0.75f * -0.3f * 0.7f);                // -0.1575
    EXPECT_FLOAT_EQ(find(out, 2)->activation, 0.525f);                   // caused edge is not divided
    for (uint32_t f = 5; f < 10; ++f) EXPECT_EQ(find(out, f), nullptr);  // 0.084 each

    // +0.3 and -0.3 arriving in one hop cancel.
    auto h = assemble_graph({node("a", "a", 1.0f), node("b", "b", 1.0f), node("x", "x")},
                            {edge("a", "x", EdgeKind::Caused, 0.3f), edge("b", "x", EdgeKind::Prevented, 1.0f)});
    auto hx = spread_activation(h, {0, 1}, false, false);
    EXPECT_EQ(hx.size(), 2u);
    EXPECT_EQ(find(hx, 2), nullptr);

    // Sums above 1 are clamped.
    auto big =
        assemble_graph({node("a", "a", 1.0f), node("b", "b", 1.0f), node("x", "x")}, {edge("a", "x"), edge("b", "x")});
    EXPECT_EQ(find(spread_activation(big, {0, 1}, false, false), 2)->activation, 1.0f);
}

TEST(HippocampusActivation, StrongerContributionReplacesWeakerKeeps) {
    // s (1.0) -> m enabled 0.4 gives +0.14 at hop 1; s -> a gives 0.7; a -> m (weight -1) sends
    // -0.49 at hop 2, so m flips to 0.14 - 0.49 = -0.35 with a as parent. t -> s sends 0.7 to the
    // seed s, which keeps its 1.0, hop 0 and no parent.
    auto g = assemble_graph({node("s", "s", 1.0f), node("m", "m"), node("a", "a"), node("t", "t", 1.0f)},
                            {edge("s", "m", EdgeKind::Enabled, 0.4f), edge("s", "a"), edge("a", "m"), edge("t", "s")});
    const uint32_t a_to_m = g.row_ptr[2];
    g.weights[a_to_m] = -1.0f;
    auto out = spread_activation(g, {0, 3}, false, false);
    const auto* m = find(out, 1);
    ASSERT_NE(m, nullptr);
    EXPECT_FLOAT_EQ(m->activation, 0.14f - 0.49f);
    EXPECT_EQ(m->hop, 2);
    ASSERT_TRUE(m->parent.has_value());
    EXPECT_EQ(m->parent->node, 2u);
    EXPECT_FLOAT_EQ(m->parent->contribution, -0.49f);
    const auto* s = find(out, 0);
    EXPECT_EQ(s->activation, 1.0f);
    EXPECT_EQ(s->hop, 0);
    EXPECT_FALSE(s->parent.has_value());
    // Equal magnitudes keep ascending node order.
    EXPECT_EQ(out[0].node, 0u);
    EXPECT_EQ(out[1].node, 3u);
}

TEST(HippocampusActivation, RetiredSeedsDisabledGraphsAndSeedLookup) {
    auto g = assemble_graph({node("a", "Deploy the Canary", 0.5f, "ops"), node("b", "canary rollback"),
                             node("c", "deploy the canary now", 1.0f, "Ops")},
                            {edge("a", "b"), edge("c", "b")});
    EXPECT_EQ(find_seed_nodes(g, "  ", std::nullopt), std::vector<uint32_t>{});
    EXPECT_EQ(find_seed_nodes(g, "CANARY", std::nullopt), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(find_seed_nodes(g, "deploy the canary", std::nullopt), (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(find_seed_nodes(g, "canary deploy", std::nullopt), std::vector<uint32_t>{});
    EXPECT_EQ(find_seed_nodes(g, "canary", std::string("ops")), std::vector<uint32_t>{0});

    // No seed: nothing runs and no activation time changes.
    qv::clock::set_now_for_tests(1'700'000'000);
    EXPECT_TRUE(activate_from_query(g, "absent", std::nullopt, false, true).empty());
    EXPECT_EQ(g.last_activated_at, (std::vector<int64_t>{0, 0, 0}));
    auto seeded = activate_from_query(g, "canary now", std::nullopt, false, false);
    ASSERT_EQ(seeded.size(), 2u);
    EXPECT_EQ(seeded[0].activation, 1.0f);  // q 1.0
    EXPECT_EQ(g.last_activated_at, (std::vector<int64_t>{0, 1'700'000'000, 1'700'000'000}));
    qv::clock::reset_now();

    // A retired seed is not returned but still spreads.
    g.retired.insert(0);
    EXPECT_EQ(find_seed_nodes(g, "canary", std::string("ops")), std::vector<uint32_t>{});
    auto out = spread_activation(g, {0}, false, false);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].node, 1u);
    g.retired.clear();

    g.params.enabled = false;
    auto only = spread_activation(g, {0, 2}, false, false);
    ASSERT_EQ(only.size(), 2u);
    EXPECT_EQ(only[0].node, 2u);
    EXPECT_EQ(only[1].hop, 0);
}

TEST(HippocampusActivation, CoActivationLearning) {
    // a-b co-occur (both returned), a-z co-occur with z unreachable (inactive caused edge keeps it dark).
    auto g = assemble_graph({node("a", "alpha"), node("b", "beta"), node("z", "zeta")},
                            {edge("a", "b", EdgeKind::CoOccurrence, 0.5f),
                             {"z", "a", 0.5f, true, EdgeKind::CoOccurrence},
                             edge("a", "b", EdgeKind::Caused, 1.0f)});
    auto out = spread_activation(g, {0}, false, true);
    ASSERT_EQ(out.size(), 2u);
    // Forward rows: a: [co a->b, caused a->b], z: [co z->a].
    EXPECT_FLOAT_EQ(g.base_weights[0], 0.5175f);
    EXPECT_FLOAT_EQ(g.weights[0], 0.5175f);
    EXPECT_FLOAT_EQ(g.base_weights[2], 0.4975f);
    EXPECT_FLOAT_EQ(g.base_weights[1], 1.0f);  // other kinds untouched
    // The reverse copy keeps the build-time weight.
    EXPECT_FLOAT_EQ(g.rev_weights[g.row_ptr_rev[1]], 0.5f);
    for (int i = 0; i < 400; ++i) spread_activation(g, {0}, false, true);
    EXPECT_EQ(g.base_weights[0], 2.0f);
}

TEST(HippocampusActivation, ProvenanceNotes) {
    struct Case {
        uint8_t hop;
        std::optional<std::string_view> kind;
        std::optional<std::string_view> parent;
        std::string want;
    };
    const std::string long_text(45, 'x');
    const std::string exact_text(40, 'y');
    const Case cases[] = {
        {0, "caused", "seed text", "[seed]"},
        {1, std::nullopt, "p", "[spread hop=1]"},
        {2, "caused", std::nullopt, "[spread hop=2]"},
        {1, "caused", "Use Redis", "[spread hop=1 via caused←\"Use Redis\"]"},
        {3, "prevented", long_text, "[spread hop=3 via prevented←\"" + std::string(39, 'x') + "…\"]"},
        {1, "fact", exact_text, "[spread hop=1 via fact←\"" + exact_text + "\"]"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_spread_note(c.hop, c.kind, c.parent), c.want);
}

TEST(HippocampusActivation, SeedLookupLowercasesFully) {
    auto g = assemble_graph({node("a", "Überweisung an KONTO"), node("b", "the \u212Aelvin scale"),
                             node("c", "MixedCase Query"), node("d", "plain")},
                            {});
    struct Case {
        const char* query;
        std::vector<uint32_t> want;
    };
    const Case cases[] = {
        {"ÜBERWEISUNG an konto", {0}},
        {"kelvin", {1}},  // the Kelvin sign lowercases to an ASCII k
        {"case q", {2}},
        {"e", {0, 1, 2}},
        {"plain ", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(find_seed_nodes(g, c.query, std::nullopt), c.want) << c.query;
}

TEST(HippocampusActivation, SeedLookupStaysInsideEachNode) {
    // Texts sit back to back in one lowered buffer: a match may not run from
    // one node's text into the next, a node counts once however often it
    // matches, and empty texts are skipped.
    auto g = assemble_graph(
        {node("a", "xAb"), node("b", "ABX"), node("c", ""), node("d", "aaaa"), node("e", "b a"), node("f", "")}, {});
    struct Case {
        const char* query;
        std::vector<uint32_t> want;
    };
    const Case cases[] = {
        {"ab", {0, 1}}, {"ba", {}},          {"bab", {}},  {"aa", {3}},     {"aaaa", {3}}, {"aaaaa", {}},
        {"bxa", {}},    {"a", {0, 1, 3, 4}}, {"b a", {4}}, {"abxaaaa", {}}, {"x", {0, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(find_seed_nodes(g, c.query, std::nullopt), c.want) << c.query;

    // A node added after assembly is found like the others.
    add_labelled_node(g, node("g", "Late ÉTÉ node"));
    EXPECT_EQ(find_seed_nodes(g, "été", std::nullopt), std::vector<uint32_t>{6});
    EXPECT_EQ(find_seed_nodes(g, "a", std::nullopt), (std::vector<uint32_t>{0, 1, 3, 4, 6}));
}

TEST(HippocampusActivation, SeedLookupMatchesLoweredSubstringSearch) {
    // Random texts of words whose lowercase forms differ in length or script,
    // with punctuation, compared with lowering each text and searching it.
    // Queries are cut from the texts (in changed case) or made up; rare ones
    // go through the word index, common ones through the whole buffer.
    const std::vector<std::string> pieces = {"alpha", "Beta",   "gamma", "ΔΈΛΤΑ", "ÉTÉ", "\u212Aelvin", "İstanbul",
                                             "x42",   "straße", " ",     " ",     ", ",  "-",           "\xff"};
    std::mt19937 rng(7);
    auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    auto pick = [&](size_t most) {
        std::string s;
        for (size_t n = below(most + 1); n > 0; --n) s += pieces[below(pieces.size())];
        if (below(3) == 0) s += " w" + std::to_string(below(500));  // a rare word
        return s;
    };
    std::vector<NodeInput> nodes;
    for (int i = 0; i < 400; ++i) nodes.push_back(node("n" + std::to_string(i), pick(8)));
    auto g = assemble_graph(nodes, {});
    for (int q = 0; q < 600; ++q) {
        std::string query;
        if (q % 2 == 0) {
            const std::string& text = nodes[below(nodes.size())].text;
            if (text.empty()) continue;
            const size_t from = below(text.size());
            query = text.substr(from, 1 + below(text.size() - from));
            if (q % 4 == 0) query = qv::text::to_lower(query);
        } else {
            query = pick(3);
        }
        const std::string needle = qv::text::to_lower(query);
        std::vector<uint32_t> want;
        if (!qv::text::trim(needle).empty()) {
            for (uint32_t i = 0; i < nodes.size(); ++i) {
                if (qv::text::to_lower(nodes[i].text).find(needle) != std::string::npos) want.push_back(i);
            }
        }
        EXPECT_EQ(find_seed_nodes(g, query, std::nullopt), want) << query;
    }
}
