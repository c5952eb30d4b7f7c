// The note-vault form of the wiki: one Markdown note per node and per fact,
// linked by slug, and an index note.
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "corelib/util/numbers.h"
#include "corelib/util/text.h"
#include "corelib/wiki/common.h"
#include "corelib/wiki/wiki_export.h"

namespace qv::cli::commands {

namespace {

// A slug depends on the text alone, so a fact and a node with equal text have equal file names.
// The separate folder keeps one from overwriting the other.
constexpr std::string_view kFactsDir = "Facts";
constexpr std::string_view kNoTask = "\u2014";
constexpr std::string_view kNoteAppUrl = "https://obsidian.md";

// The connections point into the caller's edge vector, so a node must not outlive it or see it
// resized.
struct VaultNode {
    std::string id;
    std::string slug;
    std::string text;
    // (edge, outgoing) in edge order, so the most confident edge comes first.
    std::vector<std::pair<const store::CausalEdge*, bool>> connections;
};

std::string node_note(const VaultNode& node) {
    std::string note = fmt::format("---\nid: \"{}\"\nslug: \"{}\"\n---\n\n## {}\n\n", node.id, node.slug, node.text);
    if (node.connections.empty()) return note;
    note += "### Connections\n\n";
    for (const auto& [edge, outgoing] : node.connections) {
        // Names the far end of the edge. The link target is a slug of that text, as the file name
        // is in write_obsidian_vault, so the link resolves as long as an id carries the same text
        // on every edge.
        const std::string& other = outgoing ? edge->to_text : edge->from_text;
        note += fmt::format("- **{}** {} [[{}|{}]] ({}% confidence)\n", edge->relation,
                            relation_style(edge->relation).arrow, wiki_slug(other),
                            text::take_bytes_ellipsis(other, kVaultLinkTitleBytes), num::percent(edge->confidence));
    }
    // The early return above guarantees a first connection. The table describes this one edge
    // only, however many the node has.
    const store::CausalEdge& first = *node.connections.front().first;
    note += "\n### Details\n\n";
    note += fmt::format(
        "| Field | Value |\n|---|---|\n| Task | {} |\n| Relation | {} |\n| Confidence | {}% |\n| Source | {} |\n",
        first.task_tag ? std::string_view(*first.task_tag) : kNoTask, first.relation, num::percent(first.confidence),
        first.discovered_by);
    return note;
}

// Confidence is written as a plain number with two decimals, not as a percentage like in node
// notes. The key fills both the front matter and the Category line.
std::string fact_note(const store::AgentFact& f) {
    return fmt::format(
        "---\nkey: \"{}\"\nscope: \"{}\"\nconfidence: {}\n---\n\n## {}\n\n"
        "- **Category**: {}\n- **Scope**: {}\n- **Source**: {}\n",
        f.key, f.scope, num::fixed(f.confidence, 2), f.value, f.key, f.scope, f.source);
}

}  // namespace

Status write_obsidian_vault(const std::filesystem::path& out_dir, const std::vector<store::CausalEdge>& edges,
                            const std::vector<store::AgentFact>& facts, const files::DatabaseFiles& own,
                            std::ostream& out) {
    QV_CHECK(make_dir(out_dir, own));
    QV_CHECK(make_dir(out_dir / kFactsDir, own));

    std::vector<VaultNode> nodes;
    std::unordered_map<std::string, size_t> index;
    // Keeps index and nodes in step: the stored number is the position the new node is about to
    // take. The returned reference lasts only until the next new node, because push_back may move
    // the vector.
    auto node_of = [&](const std::string& id, const std::string& text) -> VaultNode& {
        auto [it, fresh] = index.try_emplace(id, nodes.size());
        if (fresh) nodes.push_back(VaultNode{id, wiki_slug(text), text, {}});
        return nodes[it->second];
    };
    for (const auto& e : edges) {
        // Each call is used up within its own statement, so the second lookup can't leave the
        // first reference dangling. The loop variable must stay a reference, since its address is
        // kept. An edge from a node to itself is listed twice, once per direction.
        node_of(e.from_id, e.from_text).connections.emplace_back(&e, true);
        node_of(e.to_id, e.to_text).connections.emplace_back(&e, false);
    }

    // The vault is written as a whole: its notes are flushed by one sync at the end.
    constexpr auto kDeferred = files::Durability::Deferred;
    size_t notes = 0;
    for (const auto& node : nodes) {
        QV_CHECK(write_text(out_dir / (node.slug + ".md"), node_note(node), own, kDeferred));
        ++notes;
    }
    for (const auto& f : facts) {
        QV_CHECK(write_text(out_dir / kFactsDir / (wiki_slug(f.value) + ".md"), fact_note(f), own, kDeferred));
    }
    const std::string index_note = fmt::format(
        "# Quorvel Vault\n\n{} causal edges across {} unique nodes.\n{} facts recorded.\n\n"
        "Open this folder in [Obsidian]({}) to see the graph.\n"
        "Edge type legend: \u2192 caused, \u21d2 enabled, \u22a3 prevented",
        edges.size(), nodes.size(), facts.size(), kNoteAppUrl);
    QV_CHECK(write_text(out_dir / "README.md", index_note, own, kDeferred));
    // Has to follow the last deferred write, README.md included, and comes before the counts are
    // printed.
    QV_CHECK(sync_written(out_dir));
    out << fmt::format("  {} notes + {} facts written\n", notes, facts.size());
    return Status::Ok();
}

}  // namespace qv::cli::commands
