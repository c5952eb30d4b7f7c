// The lesson ids of a copy installed over a live database by `sleep
// --restore`: every id the live file handed out names afterwards the lesson
// it was handed out for (store/lesson_identities.h), or nothing, though the
// copy and the live file numbered lessons of their own since they parted.
#pragma once

#include <filesystem>
#include <optional>

#include "corelib/store/file_copies.h"
#include "corelib/util/result.h"

// Namespace commands: the sleep command's name, as store_copies.h.
namespace qv::cli::commands {

// Renumbers the causal edges and meta edges of the database at `scratch`
// (a file of the caller's own, about to replace the content of the
// database at `live`): a row whose id `live` handed out for another lesson,
// or for a row `live` no longer holds, and a row at or below id zero, moves
// to an id above every id either file handed out, and what names it moves
// along (store/edge_references.h); a row that is the same lesson in both,
// and one `live` never numbered, keeps its id. Reads both files whole, in a
// read transaction on `live`: never under its write lock. Returns what
// store::replace_content needs to move the rows above `live`'s ids past the
// ids it hands out until the install; none, and `scratch` as it was, when
// SQLite finds the rows of `live` damaged. Error: the databases', or "no id
// is left above {} in {table}".
Result<std::optional<store::NewLessonIds>> keep_handed_out_ids(const std::filesystem::path& live,
                                                               const std::filesystem::path& scratch);

}  // namespace qv::cli::commands
