// The embedding backfill of `embed`: live edges (and facts) without a
// vector, each embedded through the configured endpoint and stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corelib/embed/embed.h"
#include "corelib/store/store.h"
#include "corelib/store/vectors.h"
#include "corelib/util/result.h"

// Namespace commands: the name the embed command gives these functions,
// kept where every front end reaches them.
namespace qv::cli::commands {

// What a backfill pass embeds.
enum class BackfillKind { Edges, Facts };

// Live items of `kind` without a vector, ascending id, at most `limit`
// (none: every item). Error: "Query failed: {}" for row errors.
Result<std::vector<store::EmbeddingCandidate>> items_without_embedding(const store::CausalStore& store,
                                                                       BackfillKind kind,
                                                                       std::optional<uint64_t> limit);

// What became of one item: stored, or the step that failed with its error.
struct BackfillStep {
    enum class Failed { None, Embed, Write };
    Failed failed = Failed::None;
    std::string error;  // the failed step's error with its causes
};

// Embeds the item's text and stores the vector under the embedder's model.
// Error: kContentReplaced alone (store/content_guard.h), which ends the
// backfill; every other failure is a step that failed.
Result<BackfillStep> backfill_item(const store::CausalStore& store, BackfillKind kind, const embed::Embedder& embedder,
                                   const store::EmbeddingCandidate& item);

}  // namespace qv::cli::commands
