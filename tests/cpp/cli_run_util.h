// Running the command line in tests: the entry on captured streams.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "cli/dispatch.h"

namespace qv::testing_cli {

// What one run of the command line printed and returned.
struct CliRun {
    int code = 0;
    std::string out;
    std::string err;
};

inline CliRun run_cli(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    CliRun r;
    r.code = cli::run_command(args, cli::Io{out, err});
    r.out = out.str();
    r.err = err.str();
    return r;
}

}  // namespace qv::testing_cli
