// The edge restore of `restore`: a superseded edge made live again.
#pragma once

#include <cstdint>
#include <optional>

#include "corelib/store/edges.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

// Namespace commands: the name the restore command gives this function,
// kept where every front end reaches it.
namespace qv::cli::commands {

// Makes the retired edge `id` live again (valid_to and superseded_by
// cleared) and reads it back; nullopt when it was live or does not exist.
// Error: the database's, "edge {id} vanished after restore" when it cannot
// be read back.
Result<std::optional<store::CausalEdge>> restore_superseded_edge(const store::CausalStore& store, int64_t id);

}  // namespace qv::cli::commands
