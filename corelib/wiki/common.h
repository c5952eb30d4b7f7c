// What the two wiki outputs share: how a relation is shown (the arrow of
// the vault, the colour and dash of the page), and the
// directory and file writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "corelib/util/database_files.h"
#include "corelib/util/files.h"
#include "corelib/util/result.h"

// Namespace commands: the `wiki` command's name for these (see wiki_export.h).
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
// directory. A directory that is one of `own`'s files, or lies in its state
// directory, is refused first. Errors: "write {dir}: {refusal}" (see
// files::DatabaseFiles::check_output), "mkdir {dir}: {system text}".
Status make_dir(const std::filesystem::path& dir, const files::DatabaseFiles& own);

// Replaces the file at `path` with `text` (files::replace_file: a regular
// file through a temporary sibling, a pipe or device in place), after
// refusing a path that lands on one of `own`'s files. A Deferred write is
// not flushed: the caller syncs the whole set once (sync_written).
// Errors: "write {path}: {refusal or system text}".
Status write_text(const std::filesystem::path& path, std::string_view text, const files::DatabaseFiles& own,
                  files::Durability durability = files::Durability::Synced);

// Flushes the Deferred writes below `dir` to disk in one sync.
// Error: "sync {dir}: {system text}".
Status sync_written(const std::filesystem::path& dir);

}  // namespace qv::cli::commands
