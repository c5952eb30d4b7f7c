// Secret random bytes from the operating system's random device.
#pragma once

#include <cstddef>
#include <string>

#include "corelib/util/result.h"

namespace qv::random {

// Exactly `n` bytes read from "/dev/urandom" (interrupted reads retried).
// Error: the system's text for a failed open or read, or "failed to fill
// whole buffer" when the device ends first.
Result<std::string> secure_bytes(size_t n);

}  // namespace qv::random
