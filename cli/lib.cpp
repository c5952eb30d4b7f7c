#include "cli/lib.h"

#include <exception>
#include <iostream>

#include "cli/commands/config_cmds.h"
#include "cli/dispatch.h"
#include "corelib/util/log.h"

namespace qv::cli {

void init_logging() { log::init_from_env(); }

int run(std::vector<std::string> args) {
    try {
        init_logging();
        if (!args.empty() && is_config_word(args[0])) {
            int code = config_command(args, std::cout, std::cerr);
            std::cout.flush();
            return code;
        }
        Status st = dispatch(args);
        std::cout.flush();
        if (st) return 0;
        std::cerr << st.error().to_string() << '\n';
        std::cerr.flush();
        return 1;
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
