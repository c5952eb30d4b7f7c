#include "cli/commands/llm_banner.h"

#include <fmt/format.h>

#include "corelib/util/http_client.h"

namespace qv::cli::commands {

std::string llm_banner(const llm::LlmSettings& settings) {
    return fmt::format("LLM: {} @ {}\n", settings.model, http::redact_url(settings.api));
}

}  // namespace qv::cli::commands
