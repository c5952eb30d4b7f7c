// The text of a result in test messages.
#pragma once

#include <string>

#include "corelib/util/result.h"

namespace qv::testing {

// A result's error text, or "<ok>".
template <class T>
std::string error_text(const Result<T>& r) {
    return r.ok() ? std::string("<ok>") : r.error().to_string();
}

}  // namespace qv::testing
