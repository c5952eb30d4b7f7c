#include "corelib/maintenance/common.h"

#include "corelib/store/edges.h"

namespace qv::cli::commands {

Result<int64_t> count_edges(const store::CausalStore& store) { return store::count_edges(store); }

}  // namespace qv::cli::commands
