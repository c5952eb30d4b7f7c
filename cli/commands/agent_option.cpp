#include "cli/commands/agent_option.h"

#include <ostream>

#include <fmt/format.h>

#include "cli/commands/db_path.h"
#include "cli/commands/llm_banner.h"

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

std::optional<ModelSessionStart> start_model_session_command(const Words& words, std::string_view usage, const Io& io) {
    AgentOption option = parse_agent_option(words, io.err);
    if (option.path.empty()) {
        io.err << usage;
        return std::nullopt;
    }
    auto settings = llm::LlmSettings::load();
    if (!settings) {
        io.err << kNoLlmConfigured;
        return std::nullopt;
    }
    io.out << llm_banner(*settings);
    return ModelSessionStart{std::move(option), std::move(*settings)};
}

Result<SessionRun> open_session_run(const AgentOption& option) {
    const auto db = default_db_path();
    QV_CHECK(ensure_parent_dir(db));
    QV_TRY(store, open_store(db));
    QV_TRY(parsed, session::parser_for(option.kind).parse(session_input_for(option)));
    return SessionRun{std::move(store), std::move(parsed)};
}

Result<SessionRun> open_session_run(const AgentOption& option, std::string_view what) {
    QV_TRY(run, open_session_run(option));
    QV_TRY(pinned, run.store.pin_content(what));
    run.store = std::move(pinned);
    return run;
}

}  // namespace qv::cli::commands::misc
