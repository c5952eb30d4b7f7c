// The text of an operating-system error number, as errors show it.
#pragma once

#include <string>

namespace qv {

// "A (os error N)": strerror's text and the number.
std::string os_error_text(int err);

}  // namespace qv
