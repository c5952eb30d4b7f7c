/*
 * Picks out the calls for the write lane by asking the memory operations about the tool's name,
 * once the params have the right shape.
 */
#include "cli/server/call_lanes.h"

#include <string>

#include "corelib/memory/ops.h"

namespace qv::server {

bool is_write_call(const jsonrpc::Json& params) {
    if (!params.is_object()) return false;
    auto name = params.find("name");
    return name != params.end() && name->is_string() && memory::ops::writes_memory(name->get_ref<const std::string&>());
}

}  // namespace qv::server
