// `embed`: fills the gaps of semantic recall. Live edges (and, with --facts,
// live facts) that have no vector are embedded one request at a time, in
// ascending id order, and each vector is stored as soon as it arrives; an
// item that fails is counted and left for a later run.
#pragma once

#include "cli/commands/command.h"

namespace qv::cli::commands {

// embed [--db <PATH>] [--limit N] [--facts]. --limit bounds each pass (0: no
// limit). Option errors come back before anything is read; without an
// embeddings endpoint the "Embedding not configured" lines go to standard
// error and the exit code is 1, before the database is created. Per-item
// failures are lines of the report; the summary ends every run that read
// its rows.
CommandResult cmd_embed(const Words& words, const Io& io);

}  // namespace qv::cli::commands
