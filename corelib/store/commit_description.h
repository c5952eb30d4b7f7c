// The one description of a commit that every copy kept in memory follows
// (the keyword index, the shared graph): what it changed of the rows a graph
// and the keyword index are built from, made inside the writing transaction
// where it is exact. This process's followers are told it as the commit is
// followed (state_witness.h); other processes read it from the commit feed
// beside the database (sqlite/commit_feed.h), where the writer stages it
// right before its COMMIT.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/sqlite/commit_feed.h"
#include "corelib/sqlite/sqlite.h"
#include "corelib/store/graph_change.h"

namespace qv::store {

// A co-occurrence pair's row as a flush left it (cooccurrence.h).
struct CooccurrenceRow {
    std::string from_id;
    std::string to_id;
    double weight = 0.0;
    int64_t rowid = 0;
    bool existed = false;  // the row was there before the flush
    // A new row that a table scan reads after every row that was there
    // before it (and after the flush's earlier new rows).
    bool appended = false;
};

struct CommitDescription {
    // Rows of the causal layer the commit changed; none: it changed no
    // chunk, causal edge, fact or pattern edge.
    std::optional<GraphChange> change;
    // A co-occurrence flush's rows, as CooccurrenceFollower gets them.
    std::optional<std::vector<CooccurrenceRow>> cooccurrence;
};

// The description as the feed holds it, and back; nullopt for bytes that
// are not one whole description.
std::string encode_description(const CommitDescription& description);
std::optional<CommitDescription> decode_description(std::string_view bytes);

// Stages `description` for the COMMIT about to run on `conn` (the outermost
// transaction, its writes done): sqlite::stage_commit of its encoding.
void stage_description(sqlite::Connection& conn, const CommitDescription& description);
// Stages a commit that changes nothing a copy holds (access counts, audit
// rows, embeddings, predictions).
void stage_neutral(sqlite::Connection& conn);

}  // namespace qv::store
