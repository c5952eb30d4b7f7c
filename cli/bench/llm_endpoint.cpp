#include "cli/bench/llm_endpoint.h"

namespace qv::cli::bench {

std::optional<llm::LlmSettings> require_llm(const Io& io, std::string_view requirement_line) {
    auto settings = llm::LlmSettings::load();
    if (!settings) io.err << requirement_line << kSetLlmLine;
    return settings;
}

}  // namespace qv::cli::bench
