/*
 * Finds the items that lack a vector and fills them in one at a time, with the kind choosing
 * between the edge and the fact functions of the store. A caller lists the candidates first and
 * then hands each one to the backfill step, which embeds before it writes.
 */
#include "corelib/maintenance/embed_backfill.h"

#include "corelib/store/facts.h"

namespace qv::cli::commands {

Result<std::vector<store::EmbeddingCandidate>> items_without_embedding(const store::CausalStore& store,
                                                                       BackfillKind kind,
                                                                       std::optional<uint64_t> limit) {
    return kind == BackfillKind::Edges ? store::edges_without_embedding(store, limit)
                                       : store::facts_without_embedding(store, limit);
}

Result<BackfillStep> backfill_item(const store::CausalStore& store, BackfillKind kind, const embed::Embedder& embedder,
                                   const store::EmbeddingCandidate& item) {
    auto vector = embed::embed_text_client(embedder, item.text);
    // A failure here is returned as an ordinary value, so a caller can report this item and go on
    // to the next.
    if (!vector.ok()) return BackfillStep{BackfillStep::Failed::Embed, vector.error().to_string()};
    Status written = kind == BackfillKind::Edges
                         ? store::upsert_edge_embedding(store, item.id, embedder.settings.model, *vector)
                         : store::upsert_fact_embedding(store, item.id, embedder.settings.model, *vector);
    // This test has to come before the general one below, which would otherwise turn replaced
    // content into a mere failed step and let the backfill continue.
    if (!written.ok() && written.error().kind == ErrorKind::Replaced) return written.error();
    if (!written.ok()) return BackfillStep{BackfillStep::Failed::Write, written.error().to_string()};
    return BackfillStep{};
}

}  // namespace qv::cli::commands
