#include "corelib/wiki/assets.h"

#include <cstddef>

namespace qv::cli::commands {

// Defined in the source that the build generates from the vendored file.
extern const char kVisNetworkJs[];
extern const std::size_t kVisNetworkJs_size;

std::string_view vis_network_js() {
    std::string_view js(kVisNetworkJs, kVisNetworkJs_size);
    constexpr std::string_view kSourceMap = "\n//# sourceMappingURL=";
    if (auto at = js.rfind(kSourceMap); at != std::string_view::npos) js = js.substr(0, at + 1);
    return js;
}

}  // namespace qv::cli::commands
