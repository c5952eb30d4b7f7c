// The check run_gated makes before every operation a front end calls.
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"

namespace qv::memory::ops {

bool opened_before_fork(const MemoryPtr& m) { return m->store().inherited(); }

}  // namespace qv::memory::ops
