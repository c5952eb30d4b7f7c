// The `export` and `import` command words: argument parsing, the files,
// and the reports printed on standard output.
#pragma once

#include "cli/commands/command.h"

// Namespace commands::io: the name these commands are known by; the folder
// says what they work on (the share format of corelib/share).
namespace qv::cli::commands::io {

// `export <file> [--db P] [--task-tag X] [--min-confidence F] [--since T]
// [--include-invalidated] [--no-redact]`: writes the share lines to the file
// through a temporary sibling renamed over it, so a failed write leaves an
// earlier file whole, then prints its report on io.out. Without a file it
// prints the usage on io.err and gives exit code 1. Error: an option's
// ("--since must be an integer, got: x", ...), the store's, or
// "write {file}: {system text}".
CommandResult cmd_export(const Words& words, const Io& io);

// `import <file> [--db P] [--dry-run] [--task-tag Y] [--align]`: reads the
// whole file (it must be UTF-8) before the database is opened (its directory
// created), imports it and prints the counts on io.out. Without a file it
// prints the usage on io.err and gives exit code 1. Error: an option's,
// "read {file}: {text}", the store's, or the import's.
CommandResult cmd_import(const Words& words, const Io& io);

}  // namespace qv::cli::commands::io
