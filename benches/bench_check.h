// Ends a benchmark at the first step that fails: its figures would mean
// nothing after it.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace qv::bench {

inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "failed: %s\n", what);
        std::exit(1);
    }
}

}  // namespace qv::bench
