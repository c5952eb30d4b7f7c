#include "cli/lib.h"

#include <exception>
#include <iostream>

#include "cli/dispatch.h"
#include "corelib/store/side_writes.h"
#include "corelib/util/log.h"

namespace qv::cli {

void init_logging() { log::init_from_env(); }

int run(std::vector<std::string> args) {
    try {
        init_logging();
        const int code = run_command(args, Io{std::cout, std::cerr});
        // The side writes of the command's searches that found the write
        // lock taken land before the command returns (within the turn's bound).
        store::settle_all_side_writes();
        return code;
    } catch (const std::exception& e) {
        // Nothing may escape into the Python caller.
        std::cerr << e.what() << '\n';
        return 1;
    } catch (...) {
        std::cerr << "unknown internal error\n";
        return 1;
    }
}

}  // namespace qv::cli
