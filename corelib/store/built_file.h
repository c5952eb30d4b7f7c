// The database a replacement (checkout, restore, clone) builds in a run
// file it claims (util/run_claim.h), as it goes to be installed: reopened
// once on that very file, never by a name an open could make anew and
// empty, and checked against what the build wrote into it.
#pragma once

#include <cstdint>
#include <string_view>

#include "corelib/sqlite/sqlite.h"
#include "corelib/util/result.h"
#include "corelib/util/run_claim.h"

namespace qv::store {

// The rows a build wrote: lessons (causal and meta edges), chunks, facts.
struct ContentCounts {
    int64_t causal_edges = 0;
    int64_t meta_edges = 0;
    int64_t chunks = 0;
    int64_t facts = 0;
    bool operator==(const ContentCounts&) const = default;
};

// The rows of the store on `conn`, counted in one read. Error: SQLite's text.
Result<ContentCounts> count_content(sqlite::Connection& conn);

// Fails unless the name of `file` still names the file claimed: "{path} was
// removed while the run built it; nothing replaced", "{path} was replaced
// by another file while the run built it; nothing replaced".
Status check_still_named(const files::RunClaim& file);

// check_still_named, and once the run has built a whole database in `file`
// (its log folded into it), fails unless the file still holds all of it: a
// database header, and as many pages as the header counts. A file another
// process cut short or wrote over (a `truncate`, a cleaner that empties
// files) gives "{path} was truncated or damaged while the run built it;
// nothing replaced". A header and a length: it reads 100 bytes.
Status check_still_whole(const files::RunClaim& file);

// An error `e` of a run reading the database it built in `file`, as
// check_still_whole tells what befell the file when it fails (the database
// it replaces is then not at fault, whatever SQLite's words named); `e`
// itself otherwise. Not for errors of the build itself, which may leave
// its file short (a full disk).
Error built_file_error(const files::RunClaim& file, const Error& e);

// The step (util/test_steps.h) of open_built once the file built is open and
// checked: right before the run installs it.
inline constexpr std::string_view kStepBuiltChecked = "rebuilt file checked";

// A connection of its own on the closed database the run built in `file`:
// opened read-write without creating anything, its name checked to name
// the claimed file before and after the open, and its rows counted against
// `written`. The caller installs from this connection and
// closes it before the claim goes. Errors: check_still_whole's, "{path}
// holds {} causal edges, {} meta edges, {} chunks and {} facts where the
// run wrote {}, {}, {} and {}; nothing replaced", SQLite's text.
Result<sqlite::Connection> open_built(const files::RunClaim& file, const ContentCounts& written);

}  // namespace qv::store
