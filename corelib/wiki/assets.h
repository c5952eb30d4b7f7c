// Files compiled into the binary for the wiki's HTML page.
#pragma once

#include <string_view>

// Namespace commands: the `wiki` command's name for these (see wiki_export.h).
namespace qv::cli::commands {

// vis-network 9.1.13, standalone build (third_party/vis-network), without
// its trailing source-map comment, so the inlined copy names no other file.
std::string_view vis_network_js();

}  // namespace qv::cli::commands
