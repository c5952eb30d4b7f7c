/*
 * Judges one directed edge by the graph around it and condenses five independent verdicts into a
 * letter. refute_edge() turns the edge's position into its endpoints X and Y, runs the checks and
 * hands their results to refutation_grade(), which counts verdicts and ignores scores. The checks
 * share no state and only read the graph, so their order matters just for the layout of the
 * result. Two of them lean on the bounded searches at the end: placebo on reachable(),
 * corroboration on count_alternative_paths(). Scores differ in scale from check to check and
 * cannot be compared with one another.
 */
#include "corelib/retrieval/refutation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <unordered_map>
#include <vector>

#include "corelib/retrieval/similarity.h"
#include "corelib/util/numbers.h"

namespace qv::retrieval {

namespace {

using hippocampus::HippocampusGraph;

// Counted in edges. The placebo check applies the same bound to X and to the sampled nodes, which
// keeps their results comparable.
constexpr uint32_t kReachDepth = 3;
constexpr uint32_t kAltPathDepth = 4;
constexpr size_t kPlaceboSamples = 5;
constexpr size_t kPlaceboMinSamples = 3;

// Placeholders take integers as they are and floats as text already rounded by f(), so the
// precision is chosen at the call.
constexpr const char* kSparse = "Only {} shared neighbors — too sparse to judge overlap";
constexpr const char* kHighOverlap = "High neighbor overlap (J={}): shared context";
constexpr const char* kNoOverlap = "No neighbor overlap (J={}): likely spurious";
constexpr const char* kModerateOverlap = "Moderate overlap (J={})";
constexpr const char* kAltPaths = "{} alternative paths found";
constexpr const char* kNoAltPath = "No alternative path — direct edge not structurally corroborated";
constexpr const char* kFewSamples = "Only {} placebo samples";
constexpr const char* kUbiquitous = "Y is ubiquitously reachable ({}% of random nodes) — specificity uninformative";
constexpr const char* kSpecific = "Specificity {}x: X reaches Y but random nodes rarely do";
constexpr const char* kUnspecific = "Specificity {}x: random nodes reach Y just as easily";
constexpr const char* kModerateSpecificity = "Specificity {}x: moderate";
constexpr const char* kBackdoor = "Backdoor path exists: association likely confounded, not causal";
constexpr const char* kNoBackdoor = "No backdoor path: edge is structurally necessary";
constexpr const char* kNoTime = "No temporal data on one or both endpoints";
constexpr const char* kEffectFirst = "Effect precedes cause (t_cause={} > t_effect={}): temporally impossible";
constexpr const char* kSimultaneous = "Simultaneous timestamps (t={}): temporal order unresolvable";
constexpr const char* kCauseFirst = "Cause precedes effect (t_cause={} < t_effect={})";

// The verdict starts as Inconclusive, so a check sets it only for Pass or Fail and a branch that
// leaves it alone is undecided.
RefutationCheck named(const char* name) {
    RefutationCheck c;
    c.name = name;
    return c;
}

std::string f(float v, int decimals) { return num::fixed(static_cast<double>(v), decimals); }

// The node whose forward row holds position `edge`.
uint32_t edge_source(const HippocampusGraph& g, uint32_t edge) {
    // The first row start beyond `edge` belongs to the row after the wanted one. With row_ptr {0,
    // 2, 2, 5}, position 2 finds the 5 at index 3 and yields node 2, stepping over the empty row
    // of node 1. A position at or past the last entry would yield an index that is no node.
    auto it = std::upper_bound(g.row_ptr.begin(), g.row_ptr.end(), edge);
    return static_cast<uint32_t>(std::distance(g.row_ptr.begin(), it) - 1);
}

size_t active_out_degree(const HippocampusGraph& g, uint32_t node) {
    size_t n = 0;
    for (uint32_t p = g.row_ptr[node]; p < g.row_ptr[node + 1]; ++p) n += g.active[p] ? 1 : 0;
    return n;
}

// Jaccard overlap of the two neighbourhoods. Each endpoint is dropped from the other's set, so
// that the tested link itself does not enlarge the union and lower the score.
RefutationCheck confounder(const HippocampusGraph& g, uint32_t x, uint32_t y) {
    RefutationCheck c = named("confounder");
    std::unordered_set<uint32_t> nx, ny;
    for (uint32_t n : neighbour_set(g, x))
        if (n != y) nx.insert(n);
    for (uint32_t n : neighbour_set(g, y))
        if (n != x) ny.insert(n);
    size_t shared = 0;
    for (uint32_t n : nx) shared += ny.count(n);
    const size_t uni = nx.size() + ny.size() - shared;
    // A union this small makes the ratio jumpy, and an empty one would divide by zero; both get a
    // neutral 0.5 and no verdict.
    if (uni < 4) {
        c.detail = fmt::format(kSparse, uni);
        c.score = 0.5f;
        return c;
    }
    // With 5 and 6 neighbours of which 1 is shared, the union is 10 and J is 0.1: between the two
    // limits, hence undecided. Two shared of 5 and 6 give 2 / 9 = 0.222, a pass.
    const float j = static_cast<float>(shared) / static_cast<float>(uni);
    c.score = j;
    if (j >= 0.15f) {
        c.detail = fmt::format(kHighOverlap, f(j, 3));
        c.verdict = RefutationVerdict::Pass;
    } else if (j < 0.03f) {
        c.detail = fmt::format(kNoOverlap, f(j, 3));
        c.verdict = RefutationVerdict::Fail;
    } else {
        c.detail = fmt::format(kModerateOverlap, f(j, 3));
    }
    return c;
}

// Finding no second path leaves the check undecided rather than failed. X starts out as visited,
// so no path can run back through it.
RefutationCheck corroboration(const HippocampusGraph& g, uint32_t x, uint32_t y, uint32_t edge) {
    RefutationCheck c = named("corroboration");
    std::unordered_set<uint32_t> visited{x};
    uint64_t count = 0;
    count_alternative_paths(g, x, y, edge, kAltPathDepth, visited, count);
    c.score = static_cast<float>(count);
    if (count > 0) {
        c.detail = fmt::format(kAltPaths, count);
        c.verdict = RefutationVerdict::Pass;
    } else {
        c.detail = kNoAltPath;
    }
    return c;
}

// Compares X with nodes of similar out-degree: if those reach Y as well, X reaching it says
// little.
RefutationCheck placebo(const HippocampusGraph& g, uint32_t x, uint32_t y) {
    RefutationCheck c = named("placebo");
    const bool direct = reachable(g, x, y);
    const size_t d = active_out_degree(g, x);
    const size_t count = g.node_count;
    // A fixed stride instead of random draws gives the same graph the same result each time. 100
    // nodes give stride 5 and candidates 0, 5, 10 and so on; below 40 nodes each one is a
    // candidate.
    const size_t step = std::max<size_t>(1, count / 20);
    size_t samples = 0, reaching = 0;
    for (size_t cand = 0; cand < count && samples < kPlaceboSamples; cand += step) {
        const auto node = static_cast<uint32_t>(cand);
        // Y trivially reaches itself and X is the node under test, so either would distort the
        // rate.
        if (node == x || node == y) continue;
        const size_t deg = active_out_degree(g, node);
        if (deg == 0) continue;
        const double diff = std::fabs(static_cast<double>(deg) - static_cast<double>(d));
        // For a degree of 4 the tolerance is 3, which admits degrees 1 to 7. The added 1 keeps
        // some slack when X has few edges.
        if (diff > 0.5 * static_cast<double>(d) + 1.0) continue;
        ++samples;
        if (reachable(g, node, y)) ++reaching;
    }
    const float rate = samples == 0 ? 1.0f : static_cast<float>(reaching) / static_cast<float>(samples);
    // The 0.1 caps the value at 10 and avoids a division by zero when no sample reaches Y. One of
    // five gives 1 / 0.3 = 3.3, a pass; three of five give 1 / 0.7 = 1.4, moderate.
    const float specificity = direct ? 1.0f / (0.1f + rate) : 0.0f;
    c.score = specificity;
    if (samples < kPlaceboMinSamples) {
        c.detail = fmt::format(kFewSamples, samples);
    } else if (rate > 0.8f) {
        // Tested before the specificity limits, so a Y that nearly everything reaches ends
        // undecided. At the rates left, up to 0.8, a reaching X scores at least about 1.1, so the
        // Fail below needs an X that does not reach Y.
        c.detail = fmt::format(kUbiquitous, f(100.0f * rate, 0));
    } else if (specificity >= 2.0f) {
        c.detail = fmt::format(kSpecific, f(specificity, 1));
        c.verdict = RefutationVerdict::Pass;
    } else if (specificity < 1.0f) {
        c.detail = fmt::format(kUnspecific, f(specificity, 1));
        c.verdict = RefutationVerdict::Fail;
    } else {
        c.detail = fmt::format(kModerateSpecificity, f(specificity, 1));
    }
    return c;
}

RefutationCheck backdoor(const HippocampusGraph& g, uint32_t x, uint32_t y, uint32_t edge) {
    RefutationCheck c = named("backdoor");
    // Fills the result in place and returns a copy, so the search can stop at the first
    // connection.
    auto found = [&c] {
        c.detail = kBackdoor;
        c.score = 1.0f;
        c.verdict = RefutationVerdict::Fail;
        return c;
    };
    if (x == y) return found();

    // Ancestral set of {X, Y} over active edges.
    std::unordered_set<uint32_t> anc;
    std::vector<uint32_t> stack{x, y};
    while (!stack.empty()) {
        const uint32_t n = stack.back();
        stack.pop_back();
        // A node can be stacked several times before it is handled; skipping repeats also ends the
        // walk on cycles.
        if (!anc.insert(n).second) continue;
        for (uint32_t s : in_edges(g, n))
            if (!anc.count(s)) stack.push_back(s);
    }

    // Moral graph over the ancestral set, without the tested edge.
    std::unordered_map<uint32_t, std::unordered_set<uint32_t>> moral;
    for (uint32_t a : anc) moral[a];
    for (uint32_t a : anc) {
        for (auto [t, p] : out_edges(g, a)) {
            if (p == edge || !g.active[p] || !anc.count(t)) continue;
            moral[a].insert(t);
            moral[t].insert(a);
        }
    }
    for (uint32_t a : anc) {
        std::vector<uint32_t> parents;
        for (uint32_t s : in_edges(g, a))
            if (anc.count(s)) parents.push_back(s);
        // Nodes with a common child are joined pairwise. Only children inside the ancestral set
        // count, so a shared descendant that leads to neither X nor Y links nothing.
        for (size_t i = 0; i < parents.size(); ++i) {
            for (size_t j = i + 1; j < parents.size(); ++j) {
                moral[parents[i]].insert(parents[j]);
                moral[parents[j]].insert(parents[i]);
            }
        }
    }

    // Breadth-first search from X that ignores edge direction, as the links were stored both ways.
    std::unordered_set<uint32_t> seen{x};
    std::deque<uint32_t> queue{x};
    while (!queue.empty()) {
        const uint32_t n = queue.front();
        queue.pop_front();
        for (uint32_t m : moral[n]) {
            if (m == y) return found();
            if (seen.insert(m).second) queue.push_back(m);
        }
    }
    c.detail = kNoBackdoor;
    c.score = 0.0f;
    c.verdict = RefutationVerdict::Pass;
    return c;
}

RefutationCheck temporal(const HippocampusGraph& g, uint32_t x, uint32_t y) {
    RefutationCheck c = named("temporal");
    const int64_t tc = g.created_at[x];
    const int64_t te = g.created_at[y];
    // Positive when X is older. A float holds only about seven digits, so the verdict below
    // compares the integers instead.
    c.score = static_cast<float>(te - tc);
    // Zero stands for a missing timestamp and must be ruled out first, or it would pass for the
    // earliest time.
    if (tc == 0 || te == 0) {
        c.detail = kNoTime;
    } else if (tc > te) {
        c.detail = fmt::format(kEffectFirst, tc, te);
        c.verdict = RefutationVerdict::Fail;
    } else if (tc == te) {
        c.detail = fmt::format(kSimultaneous, tc);
    } else {
        c.detail = fmt::format(kCauseFirst, tc, te);
        c.verdict = RefutationVerdict::Pass;
    }
    return c;
}

}  // namespace

bool reachable(const HippocampusGraph& g, uint32_t start, uint32_t goal) {
    if (start == goal) return true;
    std::unordered_set<uint32_t> visited{start};
    std::vector<uint32_t> level{start};
    // Each round follows one more edge, so a goal exactly three edges away is met while the third
    // level is expanded.
    for (uint32_t depth = 0; depth < kReachDepth && !level.empty(); ++depth) {
        std::vector<uint32_t> next;
        for (uint32_t n : level) {
            for (uint32_t p = g.row_ptr[n]; p < g.row_ptr[n + 1]; ++p) {
                if (!g.active[p]) continue;
                const uint32_t t = g.targets[p];
                if (t == goal) return true;
                if (visited.insert(t).second) next.push_back(t);
            }
        }
        level = std::move(next);
    }
    return false;
}

void count_alternative_paths(const HippocampusGraph& g, uint32_t start, uint32_t goal, uint32_t skip, uint32_t depth,
                             std::unordered_set<uint32_t>& visited, uint64_t& count) {
    if (depth == 0) return;
    for (uint32_t p = g.row_ptr[start]; p < g.row_ptr[start + 1]; ++p) {
        // The edge is skipped by position, so a parallel edge between the same nodes still counts
        // as a path.
        if (p == skip || !g.active[p]) continue;
        const uint32_t t = g.targets[p];
        if (t == goal) {
            ++count;
        } else if (!visited.count(t)) {
            visited.insert(t);
            count_alternative_paths(g, t, goal, skip, depth - 1, visited, count);
            // Freed again so that other paths may use the node: X -> A -> Y and X -> B -> A -> Y
            // both count. The depth limit is what bounds this enumeration.
            visited.erase(t);
        }
    }
}

char refutation_grade(const std::array<RefutationCheck, 5>& checks) {
    size_t passes = 0, fails = 0;
    for (const auto& c : checks) {
        passes += c.verdict == RefutationVerdict::Pass;
        fails += c.verdict == RefutationVerdict::Fail;
    }
    if (passes == 5) return 'A';
    // Three passes and two undecided checks give C, while four passes and one fail give D: a
    // single fail outweighs missing evidence.
    if (fails == 0) return passes == 4 ? 'B' : 'C';
    return fails == 1 ? 'D' : 'F';
}

EdgeRefutation refute_edge(const HippocampusGraph& g, uint32_t edge) {
    // The position is not range-checked, and an inactive edge is judged like an active one.
    const uint32_t y = g.targets[edge];
    const uint32_t x = edge_source(g, edge);
    EdgeRefutation r;
    r.checks = {confounder(g, x, y), corroboration(g, x, y, edge), placebo(g, x, y), backdoor(g, x, y, edge),
                temporal(g, x, y)};
    r.grade = refutation_grade(r.checks);
    return r;
}

}  // namespace qv::retrieval
