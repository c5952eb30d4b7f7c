// What the two wiki outputs share: how a relation is shown (the arrow of
// the vault, the colour and dash of the page), and the
// directory and file writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "corelib/util/result.h"

namespace qv::cli::commands {

struct RelationStyle {
    std::string_view arrow;  // in vault links
    std::string_view color;  // of page edges
    bool dashed = false;     // of page edges
};

// The style of a relation, matched exactly; any other relation
// (co_occurrence included) gets the last row.
const RelationStyle& relation_style(std::string_view relation);

// Creates `dir` with its missing parents; the empty name is the current
// directory. Error: "mkdir {dir}: {system text}".
Status make_dir(const std::filesystem::path& dir);

// Replaces the file at `path` with `text` (through a temporary sibling).
// Error: "write {path}: {system text}".
Status write_text(const std::filesystem::path& path, std::string_view text);

}  // namespace qv::cli::commands
