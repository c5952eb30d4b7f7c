#include <optional>

#include "corelib/store/edge_search.h"
#include "corelib/wiki/wiki_export.h"

namespace qv::cli::commands {

Result<WikiContent> read_wiki_content(const store::CausalStore& store) {
    // Facts first: search_causal_like queues an access for every edge it
    // returns, which only a later connection checkout would write, and the
    // wiki must leave the store as it found it.
    QV_TRY(facts, store::facts_by_scope(store, std::nullopt, kWikiFactLimit));
    QV_TRY(edges, store::search_causal_like(store, std::nullopt, std::nullopt));
    return WikiContent{std::move(edges), std::move(facts)};
}

}  // namespace qv::cli::commands
