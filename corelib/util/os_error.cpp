#include "corelib/util/os_error.h"

#include <cstring>

#include <fmt/format.h>

namespace qv {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace qv
