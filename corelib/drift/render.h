// The text form of a drift report.
#pragma once

#include <string>

#include "corelib/drift/report.h"

namespace qv::drift {

// The display text: title and window line, then sections ① bias snapshot,
// ② trend drift, ③ error propagation, ④ self-reinforcement, and the section
// errors when there are any. Ends with a line feed. Never fails.
std::string render_report(const DriftReport& report);

// The heading that opens section ② in render_report's text.
inline constexpr std::string_view kTrendHeading = "② Trend drift";

}  // namespace qv::drift
