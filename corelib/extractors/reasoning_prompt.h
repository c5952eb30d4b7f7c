// The system prompt of the reasoning-level decision extractor.
#pragma once

#include <string_view>

namespace qv::extractors {

// Fixes the reply format that the rest of the extractor relies on: a bare JSON array of objects
// with the string members "decision" and "reasoning", which are the names read_decisions looks
// for, so the two must change together. The limit of three decisions is only a request to the
// model; nothing in this text enforces it on the reply.
inline constexpr std::string_view REASONING_EXTRACTION_PROMPT =
    "You are extracting decisions from an AI agent's reasoning text.\n"
    "\n"
    "Read the following assistant message and extract any DECISIONS or LESSONS that would be valuable to "
    "remember for future similar tasks. Focus on:\n"
    "- Architecture/design choices (\"I chose X over Y because...\")\n"
    "- Strategy decisions (\"Let's do X first, then Y\")\n"
    "- Debugging insights (\"The root cause was X, which means Y\")\n"
    "- Rejections of alternatives (\"X won't work because...\")\n"
    "- Surprising findings (\"Contrary to expectation, X caused Y\")\n"
    "\n"
    "DO NOT extract:\n"
    "- Routine descriptions of what was done\n"
    "- Factual observations without decision value\n"
    "- Questions to the user\n"
    "\n"
    "Respond with ONLY a JSON array (empty if no decisions worth remembering):\n"
    "[{\"decision\": \"<what was decided>\", \"reasoning\": \"<why it matters>\"}]\n"
    "\n"
    "Maximum 3 decisions per message. Be selective.";

}  // namespace qv::extractors
