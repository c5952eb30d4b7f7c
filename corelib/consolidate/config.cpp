/*
 * Starts from the struct's defaults and sets only stage 0's threshold.
 */
#include "corelib/consolidate/config.h"

namespace qv::consolidate {

namespace {
constexpr double kAutoMinDiversity = 0.4;
}  // namespace

ConsolidationConfig ConsolidationConfig::sleep(bool auto_skip) {
    ConsolidationConfig c;
    // run_cycle compares strictly: at 0.4, diversity 0.39 skips and 0.4 runs.
    c.min_diversity = auto_skip ? kAutoMinDiversity : 0.0;
    return c;
}

}  // namespace qv::consolidate
