// The single-page form of the wiki: the graph library and the page's own
// script inlined, the data as JSON literals inside that script.
#include <ostream>
#include <span>
#include <string>

#include <fmt/format.h>

#include "corelib/util/digest.h"
#include "corelib/util/numbers.h"
#include "corelib/util/text.h"
#include "corelib/wiki/assets.h"
#include "corelib/wiki/common.h"
#include "corelib/wiki/wiki_export.h"

namespace qv::cli::commands {

namespace {

constexpr std::string_view kFactBackground = "#fef9e7";
constexpr std::string_view kFactBorder = "#f39c12";

// The side panel starts hidden with display:none, and the click handler in kScriptTail switches it
// on and off through the element's inline style.
constexpr std::string_view kStyle =
    "body{margin:0;padding:0;font-family:-apple-system,sans-serif}"
    "#network{width:100%;height:100vh}"
    "#sidebar{position:fixed;top:0;right:0;width:350px;height:100vh;background:#fff;border-left:1px solid #ddd;"
    "padding:20px;overflow-y:auto;display:none;box-shadow:-2px 0 8px rgba(0,0,0,.1)}"
    "#sidebar h3{margin-top:0}"
    ".legend{position:fixed;bottom:20px;left:20px;background:rgba(255,255,255,.9);padding:12px 16px;"
    "border-radius:8px;font-size:13px;box-shadow:0 2px 8px rgba(0,0,0,.15);z-index:1000}"
    ".legend-item{display:flex;align-items:center;gap:6px;margin:4px 0}"
    ".legend-dot{width:16px;height:3px;border-radius:2px}"
    ".stat{position:fixed;top:20px;left:20px;font-size:13px;color:#666;z-index:1000}";

// Swatch colours are written out here by hand, while edges take theirs from relation_style and
// facts from kFactBorder. A colour changed in either place must be changed here too.
constexpr std::string_view kLegend =
    "<div class=\"legend\">\n"
    "<div class=\"legend-item\"><div class=\"legend-dot\" style=\"background:#e74c3c\"></div> caused</div>\n"
    "<div class=\"legend-item\"><div class=\"legend-dot\" style=\"background:#2ecc71\"></div> enabled</div>\n"
    "<div class=\"legend-item\"><div class=\"legend-dot\" style=\"background:#3498db;border-top:2px dashed "
    "#3498db\"></div> prevented</div>\n"
    "<div class=\"legend-item\"><div class=\"legend-dot\" style=\"background:#95a5a6\"></div> no_effect</div>\n"
    "<div class=\"legend-item\"><div class=\"legend-dot\" style=\"background:#f39c12;width:12px;height:12px;"
    "border-radius:2px\"></div> fact</div>\n"
    "</div>\n";

// The page's own script around its two data arrays. A click on a node shows
// its title as text (never as markup) in the side panel.
constexpr std::string_view kScriptHead = "var nodes = new vis.DataSet([";
constexpr std::string_view kScriptMiddle = "]);\nvar edges = new vis.DataSet([";
// Font size 0 keeps label text out of the drawing, so texts surface through the hover tooltip and
// the side panel, both fed by title. A click that hits no node, on an edge or empty ground, closes
// the panel.
constexpr std::string_view kScriptTail =
    "]);\n"
    "var network = new vis.Network(document.getElementById(\"network\"), {nodes: nodes, edges: edges}, {\n"
    "  nodes: {shape: \"dot\", size: 6, font: {size: 0}},\n"
    "  edges: {font: {size: 0}, arrows: {to: {enabled: true, scaleFactor: 0.3}}, smooth: false, width: 0.5},\n"
    "  physics: {\n"
    "    stabilization: {iterations: 150, updateInterval: 50, fit: true},\n"
    "    barnesHut: {gravitationalConstant: -8000, springLength: 80, springConstant: 0.01, avoidOverlap: 0.5}\n"
    "  },\n"
    "  interaction: {hover: true, tooltipDelay: 200, zoomView: true, dragView: true}\n"
    "});\n"
    "network.on(\"click\", function (params) {\n"
    "  var sidebar = document.getElementById(\"sidebar\");\n"
    "  if (params.nodes.length > 0) {\n"
    "    var node = nodes.get(params.nodes[0]);\n"
    "    document.getElementById(\"sb-title\").textContent = node.title || node.label;\n"
    "    document.getElementById(\"sb-content\").textContent = \"\";\n"
    "    sidebar.style.display = \"block\";\n"
    "  } else {\n"
    "    sidebar.style.display = \"none\";\n"
    "  }\n"
    "});\n";

// Builds a Content-Security-Policy source; the single quotes are part of its syntax. The browser
// hashes the exact text between the script tags, so the page must carry the same bytes as passed
// here: one added newline and the script is refused.
std::string script_hash(std::string_view script) {
    const auto d = digest::sha256(script);
    return "'sha256-" + digest::to_base64(std::span<const uint8_t>(d)) + "'";
}

// Doubled braces are fmt's escape for one literal brace. The ids go in as bare numbers and dashes
// as a bare true or false, while texts pass through json_quote, so a relation containing
// "</script>" can't end the script element.
std::string edge_object(size_t from, size_t to, const store::CausalEdge& e) {
    const RelationStyle& style = relation_style(e.relation);
    return fmt::format("{{\"from\":{},\"to\":{},\"color\":{{\"color\":{}}},\"label\":{},\"dashes\":{},\"title\":{}}}",
                       from, to, json_quote(style.color), json_quote(e.relation), style.dashed ? "true" : "false",
                       json_quote(fmt::format("{} ({}%)", e.relation, num::percent(e.confidence))));
}

// The label is cut for display and the title keeps the whole value. The explicit box shape
// overrides the dot that the network options set for nodes. The id must not be one already given
// to a graph node, since both kinds share one DataSet.
std::string fact_object(size_t id, const store::AgentFact& f) {
    return fmt::format(
        "{{\"id\":{},\"label\":{},\"title\":{},\"shape\":\"box\",\"color\":{{\"background\":{},\"border\":{}}}}}", id,
        json_quote(text::take_bytes_ellipsis(f.value, kPageFactLabelBytes)), json_quote("FACT: " + f.value),
        json_quote(kFactBackground), json_quote(kFactBorder));
}

// The comma depends on out being non-empty, which works because the parts are never empty objects'
// texts: each holds at least its braces. No parts give an empty string.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ',';
        out += p;
    }
    return out;
}

}  // namespace

size_t wiki_graph_node(std::vector<std::string>& nodes, std::unordered_map<std::string, size_t>& index,
                       const std::string& chunk_id, std::string_view text) {
    // The size is read before the insertion, so ids count up from 0, and a known chunk_id keeps
    // its stored number. Ids A, B, A return 0, 1, 0 and leave two node objects; the text of the
    // first sight is the one shown.
    auto [it, fresh] = index.try_emplace(chunk_id, index.size());
    if (fresh) {
        nodes.push_back(fmt::format("{{\"id\":{},\"label\":{},\"title\":{}}}", it->second,
                                    json_quote(text::take_bytes_ellipsis(text, kPageNodeLabelBytes)),
                                    json_quote(text)));
    }
    return it->second;
}

Status write_html_graph(const std::filesystem::path& out_dir, const std::vector<store::CausalEdge>& edges,
                        const std::vector<store::AgentFact>& facts, const files::DatabaseFiles& own,
                        std::ostream& out) {
    QV_CHECK(make_dir(out_dir, own));
    std::vector<std::string> nodes;
    std::unordered_map<std::string, size_t> index;
    std::vector<std::string> edge_objects;
    edge_objects.reserve(edges.size());
    for (const auto& e : edges) {
        // Two separate statements fix the numbering: a new source gets its id before a new target.
        // As arguments of one call their order would be unspecified and the ids could vary between
        // compilers.
        const size_t from = wiki_graph_node(nodes, index, e.from_id, e.from_text);
        const size_t to = wiki_graph_node(nodes, index, e.to_id, e.to_text);
        edge_objects.push_back(edge_object(from, to, e));
    }
    // Fact ids start where node ids end, so with 3 nodes and 2 facts the facts get 3 and 4. The
    // count also goes into the page's stat line, where facts are listed apart from nodes.
    const size_t node_count = nodes.size();
    std::vector<std::string> fact_objects;
    fact_objects.reserve(facts.size());
    for (size_t k = 0; k < facts.size(); ++k) fact_objects.push_back(fact_object(node_count + k, facts[k]));

    std::string node_array = joined(nodes);
    const std::string fact_array = joined(fact_objects);
    // The separator is added only when both sides have content. With no edges, a leading comma
    // would put an empty slot into the JavaScript array.
    if (!node_array.empty() && !fact_array.empty()) node_array += ',';
    node_array += fact_array;

    // The script is completed before the page is begun, because its hash has to stand in the
    // policy in the head, ahead of the script itself.
    std::string script;
    script.reserve(kScriptHead.size() + node_array.size() + kScriptMiddle.size() + kScriptTail.size());
    script += kScriptHead;
    script += node_array;
    script += kScriptMiddle;
    script += joined(edge_objects);
    script += kScriptTail;

    const std::string_view library = vis_network_js();
    std::string page;
    page.reserve(library.size() + script.size() + 4096);
    page += "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n";
    // The policy stands before both script elements, since a meta policy governs only what follows
    // it. 'unsafe-inline' for styles is needed by the style element and by the style attributes in
    // kLegend.
    page += fmt::format(
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src {} {}; "
        "style-src 'unsafe-inline'; img-src data:\">\n",
        script_hash(library), script_hash(script));
    page += "<title>Quorvel Graph</title>\n<script>";
    // The library goes in the head so that vis is defined when the page's own script runs. It is
    // appended right against its tags, as its hash requires.
    page += library;
    page += "</script>\n<style>";
    page += kStyle;
    page += "</style>\n</head>\n<body>\n";
    page += fmt::format("<div class=\"stat\">{} edges \u00b7 {} nodes \u00b7 {} facts</div>\n", edges.size(),
                        node_count, facts.size());
    page += kLegend;
    page += "<div id=\"network\"></div>\n";
    page += "<div id=\"sidebar\"><h3 id=\"sb-title\"></h3><div id=\"sb-content\"></div></div>\n";
    // The script comes after the network element because it looks that element up as soon as it
    // runs; placed earlier, getElementById would return null.
    page += "<script>";
    page += script;
    page += "</script>\n</body>\n</html>";

    const std::filesystem::path file = out_dir / "graph.html";
    QV_CHECK(write_text(file, page, own));
    // The path is reported only once the write has passed its check.
    out << fmt::format("  HTML graph: {}\n", file.string());
    return Status::Ok();
}

}  // namespace qv::cli::commands
