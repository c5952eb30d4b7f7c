// The `wiki` command: the export of corelib/wiki/wiki_export.h over a store named
// by its words.
#pragma once

#include "cli/commands/command.h"
#include "corelib/wiki/wiki_export.h"

namespace qv::cli::commands {

// `wiki [--out DIR] [--format html|obsidian] [--db PATH]`, options read in
// pairs from the first word; prints its progress on io.out.
// Error: "unknown flag {}" (nothing opened), the store's, "unknown format
// {}; expected obsidian|html" (after the "Exporting" line, nothing
// created), or the first failing directory or file ("mkdir {dir}: {text}",
// "write {file}: {text}"); files written before it stay.
CommandResult cmd_wiki(const Words& words, const Io& io);

}  // namespace qv::cli::commands
