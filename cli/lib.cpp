#include "cli/lib.h"

#include <exception>
#include <iostream>

#include "cli/dispatch.h"
#include "corelib/memory/orderly_end.h"
#include "corelib/util/log.h"

namespace qv::cli {

void init_logging() { log::init_from_env(); }

int run(std::vector<std::string> args) {
    try {
        init_logging();
        const int code = run_command(args, Io{std::cout, std::cerr});
        // An orderly end, a server's stop included: the side writes of the
        // command's searches that found the write lock taken land (or are
        // dropped with their warnings after a few seconds), and the
        // background work ends, closing every connection of the memories.
        memory::end_process();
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
