/*
 * Revives an edge and reads it back in a second call; a row gone in between becomes an error,
 * while an edge that restore_edge did not change gives nullopt.
 */
#include "corelib/maintenance/restore.h"

#include <fmt/format.h>

namespace qv::cli::commands {

namespace {
constexpr std::string_view kVanished = "edge {} vanished after restore";
}  // namespace

Result<std::optional<store::CausalEdge>> restore_superseded_edge(const store::CausalStore& store, int64_t id) {
    QV_TRY(changed, store::restore_edge(store, id));
    if (!changed) return std::optional<store::CausalEdge>();
    QV_TRY(edge, store::edge_by_id(store, id));
    if (!edge) return Error(fmt::format(kVanished, id));
    return edge;
}

}  // namespace qv::cli::commands
