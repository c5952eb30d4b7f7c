// The wiki export: the live causal layer of a store and its newest facts as
// something a person can browse, either one self-contained HTML page
// ("graph.html", drawn by a graph library compiled into the binary) or a
// vault of interlinked Markdown notes. Only reads the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corelib/store/edges.h"
#include "corelib/store/facts.h"
#include "corelib/store/store.h"
#include "corelib/util/database_files.h"
#include "corelib/util/result.h"

// Namespace commands: the `wiki` command's name for these, kept where every
// front end reaches them.
namespace qv::cli::commands {

// Facts exported: the most recently updated live ones.
inline constexpr uint64_t kWikiFactLimit = 500;

// What the wiki shows.
struct WikiContent {
    std::vector<store::CausalEdge> edges;  // every live edge
    std::vector<store::AgentFact> facts;   // the kWikiFactLimit newest live facts
};

// Reads the wiki's content and leaves the store as it found it (no access
// marks written). Error: the database's.
Result<WikiContent> read_wiki_content(const store::CausalStore& store);
// Byte limits of cut texts (a cut text ends with "…").
inline constexpr size_t kVaultLinkTitleBytes = 60;
inline constexpr size_t kPageNodeLabelBytes = 30;
inline constexpr size_t kPageFactLabelBytes = 25;

// The file and link name of a note: the first 60 characters of `text`,
// letters and digits kept and runs of anything else made one "-", lowercased
// (full Unicode mapping), cut to 50 bytes on a character boundary, then "-"
// and the FNV-1a 64-bit hash of the whole text in hex (at least 8 digits).
std::string wiki_slug(std::string_view text);

// A JSON string literal of `text` that may stand inside an HTML script
// element: the standard escapes, and every "<" as \u003c.
std::string json_quote(std::string_view text);

// The graph page's node list: on the first sight of `chunk_id` appends its
// node object ({"id":N,"label":...,"title":...}) to `nodes` and records its
// index (the number of ids seen before); returns the index either way.
size_t wiki_graph_node(std::vector<std::string>& nodes, std::unordered_map<std::string, size_t>& index,
                       const std::string& chunk_id, std::string_view text);

// Writes "graph.html" into `out_dir` (created with its parents) and prints
// its path on `out`. The page inlines the graph library and its own script, allows
// no other script (a Content-Security-Policy of their two hashes), loads
// nothing from the network, and embeds every text as a JSON literal.
// A directory or file that lands on one of `own`'s files (the store's
// database, companions, state directory) is refused before it is written.
Status write_html_graph(const std::filesystem::path& out_dir, const std::vector<store::CausalEdge>& edges,
                        const std::vector<store::AgentFact>& facts, const files::DatabaseFiles& own, std::ostream& out);

// Writes one note per node and per fact (under "Facts") and "README.md"
// into `out_dir` (created with its parents), then prints the counts on `out`.
// `own` as for write_html_graph.
Status write_obsidian_vault(const std::filesystem::path& out_dir, const std::vector<store::CausalEdge>& edges,
                            const std::vector<store::AgentFact>& facts, const files::DatabaseFiles& own,
                            std::ostream& out);

}  // namespace qv::cli::commands
