// The `stats` command: a one-screen overview of a store.
#pragma once

#include <cstdint>
#include <string>

#include "cli/commands/command.h"

namespace qv::cli::commands {

// stats [--db <PATH>]: file size and schema version, chunks and q-values,
// edges, facts, patterns, embeddings, busiest task tags, the newest memory,
// forks and predictions. Opening the store creates and migrates the file;
// otherwise it only reads. A query failure ends it after the lines printed.
CommandResult cmd_stats(const Words& words, const Io& io);

// "{n} B" under 1024 bytes, else "{:.1} KiB", "MiB" or "GiB" (the scale
// stops at GiB).
std::string format_file_size(uint64_t bytes);

}  // namespace qv::cli::commands
