// search_facts: lists the newest facts, or finds facts by embedding
// similarity (when an endpoint is configured and some fact in reach has a
// vector) and otherwise by keyword postings.
#include <fmt/format.h>

#include "corelib/embed/embed.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/store/fact_search.h"
#include "corelib/store/facts.h"
#include "corelib/util/numbers.h"
#include "corelib/util/text.h"

namespace qv::memory::ops {

namespace {

// Looks up stored facts, newest or matching, and prints them as a numbered list whose first word
// names the search that produced it. The scope is checked before the store is touched, and a blank
// query takes the listing path. Otherwise the query is embedded for a similarity search, with the
// keyword search behind it. The listing and keyword paths share one line format, while similarity
// hits have their own because they also carry a score.
constexpr uint64_t kDefaultLimit = 5;

constexpr const char* kInvalidScope = "❌ Invalid scope '{}' — use one of: user, session, agent";
constexpr const char* kListFailed = "❌ Fact listing failed: {}";
constexpr const char* kListEmpty = "[list] 📭 No facts recorded yet.";
constexpr const char* kListHeader = "[list] {} most recent fact(s):\n\n";
constexpr const char* kFactLine = "{}. [{}] {} = \"{}\" (confidence: {}%)\n";
constexpr const char* kSemanticHeader = "[semantic] Found {} fact(s):\n\n";
constexpr const char* kSemanticLine = "{}. [{}] {} = \"{}\"\n   similarity: {}%, confidence: {}%\n\n";
constexpr const char* kSearchFailed = "❌ Fact search failed: {}";
constexpr const char* kBm25Empty = "[bm25] 📭 No facts found matching your query.";
constexpr const char* kBm25Header = "[bm25] Found {} fact(s):\n\n";

void append_fact_lines(std::string& out, const std::vector<store::AgentFact>& facts) {
    size_t n = 0;
    // The counter is raised before use, so numbering starts at 1 on each call.
    for (const auto& f : facts) out += fmt::format(kFactLine, ++n, f.scope, f.key, f.value, num::percent(f.confidence));
}

}  // namespace

std::string search_facts(const MemoryPtr& m, const SearchFactsParams& args) {
    const uint64_t lim = args.limit.value_or(kDefaultLimit);
    if (args.scope && !store::is_fact_scope(*args.scope)) return fmt::format(kInvalidScope, *args.scope);
    // This view borrows the text held in `args`, so it is good only for the length of the call.
    // Left empty, it sets no scope.
    std::optional<std::string_view> sc;
    if (args.scope) sc = *args.scope;
    const auto& store = m->store();

    if (!args.query || text::trim(*args.query).empty()) {
        auto facts = store::facts_by_scope(store, sc, lim);
        if (!facts.ok()) return fmt::format(kListFailed, facts.error().to_string());
        if (facts->empty()) return kListEmpty;
        std::string out = fmt::format(kListHeader, facts->size());
        append_fact_lines(out, *facts);
        return out;
    }

    // Embedding and semantic-search failures fall through to the keyword search.
    auto vec = block_on([&] { return embed::embed_query(*args.query); });
    if (vec.ok() && vec->has_value()) {
        auto hits = store::search_facts_semantic(store, **vec, sc, lim);
        // An empty similarity result also goes on to the keyword search, so a fact without a
        // vector can still be found by its words.
        if (hits.ok() && !hits->empty()) {
            std::string out = fmt::format(kSemanticHeader, hits->size());
            size_t n = 0;
            for (const auto& h : *hits) {
                // Two separate percentages: how close the fact is to the query, and how sure the
                // stored fact itself is.
                out += fmt::format(kSemanticLine, ++n, h.fact.scope, h.fact.key, h.fact.value, num::percent(h.score),
                                   num::percent(h.fact.confidence));
            }
            return out;
        }
    }

    auto facts = store::search_facts_bm25(store, *args.query, sc, lim);
    if (!facts.ok()) return fmt::format(kSearchFailed, facts.error().to_string());
    // Reached after the similarity search gave nothing, so this message closes the whole lookup
    // even though it names only the keyword search.
    if (facts->empty()) return kBm25Empty;
    std::string out = fmt::format(kBm25Header, facts->size());
    append_fact_lines(out, *facts);
    return out;
}

}  // namespace qv::memory::ops
