#include "cli/commands/agent_option.h"

#include <ostream>

#include <fmt/format.h>

namespace qv::cli::commands::misc {

AgentOption parse_agent_option(const std::vector<std::string>& args, std::ostream& err) {
    AgentOption out;
    bool have_path = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--agent" && i + 1 < args.size()) {
            const std::string& name = args[++i];
            if (auto kind = session::parse_agent_kind(name)) {
                out.kind = *kind;
            } else {
                err << fmt::format(fmt::runtime(kMsgUnknownAgent), name) << '\n';
                out.kind = session::AgentKind::Grok;
            }
        } else if (!a.empty() && a[0] != '-' && !have_path) {
            out.path = a;
            have_path = true;
        }
    }
    return out;
}

session::SessionInput session_input_for(const AgentOption& option) {
    if (option.kind == session::AgentKind::Grok) return session::SessionInput::directory(option.path);
    return session::SessionInput::file(option.path);
}

}  // namespace qv::cli::commands::misc
