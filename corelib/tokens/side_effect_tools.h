// Agent tool names whose calls change the world (files, images, subagents,
// schedules). Pattern classification tokenizes them; the rule-based session
// extractor treats a call whose name contains one as a decision.
// Namespace qv::patterns: pattern classification is its first reader.
#pragma once

#include <array>
#include <string_view>

namespace qv::patterns {

// In this order; "write" stands first and last.
inline constexpr std::array<std::string_view, 11> SIDE_EFFECT_TOOLS = {
    "write", "search_replace", "image_gen",    "image_edit", "spawn_subagent", "scheduler_create", "scheduler_delete",
    "Write", "Edit",           "NotebookEdit", "write"};

}  // namespace qv::patterns
