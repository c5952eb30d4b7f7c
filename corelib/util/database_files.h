// The files that belong to one database: the file itself, its companions
// ("-wal", "-shm", "-journal", the writers' "-turn" and the commit feed
// "-feed") and its snapshot state directory ("<db>.qv").
// A command that writes a file the user names refuses these, so an output
// never overwrites the memory it was made from.
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "corelib/util/result.h"

namespace qv::files {

// What the state directory's path adds to the database's path.
inline constexpr std::string_view kStateDirSuffix = ".qv";

// What the writers' turn file adds to the database's path
// (sqlite/write_turn.h).
inline constexpr std::string_view kTurnSuffix = "-turn";
// What the commit feed adds to the database's path (sqlite/commit_feed.h).
inline constexpr std::string_view kFeedSuffix = "-feed";
// What the companion files add to the database's path: SQLite's, the
// writers' turn file and the commit feed.
inline constexpr std::array<std::string_view, 5> kCompanionSuffixes = {"-wal", "-shm", "-journal", kTurnSuffix,
                                                                       kFeedSuffix};

// Whether nothing lies at `db` nor at the name of any of its companions (a
// dangling link counts as something): a name a new copy of a database may
// take. SQLite would take a "-wal" or "-journal" found there as the copy's
// own, and another user's would read what is written.
bool name_is_free(const std::filesystem::path& db);

// The names a copy that wants `first` tries, in turn: `first`, then
// "{first}-1", "{first}-2", ... up to "{first}-{tries - 1}"; the first of
// them that is free (name_is_free) and that `take` takes. `take` returns
// false when something got the name meanwhile (try the next), or an error
// that ends the search. Error: `take`'s, or "{first} and the {tries - 1}
// names after it are taken".
Result<std::filesystem::path> take_free_name(
    const std::filesystem::path& first, int tries,
    const std::function<Result<bool>(const std::filesystem::path& name)>& take);

class DatabaseFiles {
public:
    // Takes the identity of the database at `db` (as the command names it)
    // now: each file's device and inode where it exists, and its path with
    // links followed. The state directory is `db` + ".qv", and that of the
    // file a link `db` names.
    explicit DatabaseFiles(const std::filesystem::path& db);

    // Ok when a write to `out` (links followed, a descriptor's file
    // included) lands on none of them. Errors, {db} as given:
    // "refusing to write over the database {db}",
    // "refusing to write over {db}-wal, a companion of the database {db}",
    // "refusing to write into {db}.qv, the state directory of the database {db}".
    Status check_output(const std::filesystem::path& out) const;

private:
    struct Owned {
        std::filesystem::path shown;     // as the command names it
        std::filesystem::path resolved;  // links followed
        std::optional<std::pair<dev_t, ino_t>> id;
    };
    std::filesystem::path db_;
    std::vector<Owned> files_;       // the database, then its companions
    std::vector<Owned> state_dirs_;  // of `db` as named, and of the file it names
};

}  // namespace qv::files
