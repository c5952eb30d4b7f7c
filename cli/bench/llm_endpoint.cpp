#include "cli/bench/llm_endpoint.h"

#include <fmt/format.h>

#include "corelib/util/http_client.h"

namespace qv::cli::bench {

std::optional<llm::LlmSettings> require_llm(const Io& io, std::string_view requirement_line) {
    auto settings = llm::LlmSettings::load();
    if (!settings) io.err << requirement_line << kSetLlmLine;
    return settings;
}

std::string llm_banner(const llm::LlmSettings& settings) {
    return fmt::format("LLM: {} @ {}\n", settings.model, http::redact_url(settings.api));
}

}  // namespace qv::cli::bench
