// The names of the run files this process claims (run_claim.h), each with
// the file it was claimed as. A database connection of this process opens
// such a name only while it names that very file: never made anew, and
// never another file put there. A run whose file a cleaner removed (or a
// sync replaced) then fails to open it, instead of building into an empty
// file it made under that name or writing into another's file.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace qv::files {

// Notes that `path` names the claimed file `dev`/`ino` until
// forget_claimed_name of that file. A name is known by its directory (device
// and inode) and its last component, however a path spells it. Best effort:
// a directory that cannot be read notes nothing.
void note_claimed_name(const std::filesystem::path& path, dev_t dev, ino_t ino);
void forget_claimed_name(dev_t dev, ino_t ino);

// What `path` is to an opener in this process.
enum class ClaimedName {
    kNone,         // no claimed name: opened as any other file
    kClaimedFile,  // a claimed name that names its claimed file still
    kGone,         // a claimed name that names no file, or another one
};
ClaimedName claimed_name(const std::filesystem::path& path);

}  // namespace qv::files
