// The files a run makes before they are whole (a database it builds, a
// backup it copies, a temporary sibling it renames), claimed for the run's
// whole life by a lock the kernel lets go of when the run dies: an
// open-file-description lock (fcntl F_OFD_SETLK) on one byte far past every
// byte SQLite locks. A sweep removes such a file only when it takes that
// lock itself, so it judges every run alike, whatever PID namespace the run
// or the sweep is in; the process id in a run file's name only keeps the
// names of different runs apart, and nothing is judged by it.
//
// Closing any descriptor of a file drops every classic POSIX lock this
// process holds on it, SQLite's included. Hence a claim outlives every
// connection of this process to its file, and a sweep never opens a file
// this process claims (a process-wide registry of claimed files).
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "corelib/util/result.h"

namespace qv::files {

// A run file claimed by this process: the claim holds the file open and
// locked until the RunClaim goes. While it lives, this process's database
// connections open its path only as the claimed file (claimed_names.h).
class RunClaim {
public:
    RunClaim(std::filesystem::path path, int fd);
    RunClaim(const RunClaim&) = delete;
    RunClaim& operator=(const RunClaim&) = delete;
    // When the path still names the claimed file, removes it with its
    // companions (files::remove_companions, best effort); once it names no
    // file or another one, removes the companions left at it unless a run
    // claims the file there, which stays. Then lets the claim go. Every
    // connection of this process to the file must be closed first.
    ~RunClaim();

    const std::filesystem::path& path() const { return path_; }
    // The claimed file's descriptor, open for reading and writing.
    int fd() const { return fd_; }
    // Whether path() names the claimed file still (same device and inode):
    // false once it was removed, renamed away or another file put there.
    bool names_claimed_file() const;

private:
    std::filesystem::path path_;
    int fd_;
};

// Claims the run file "{dir}/.{name}-{pid}", or "{dir}/.{name}-{pid}.{n}"
// (n = 1, 2, ...) while a live run holds the names before it (one of
// another PID namespace with the same pid, another thread of this process)
// or something a run never makes lies there (a link, a hard link, a FIFO, a
// directory: left as it is; working_file.h). The file takes the
// permissions of the database `like` (database_mode.h: it holds that
// database's content), 0600 without one. A file found under the name is
// taken only when a dead run of this system may have left it: its owner
// may write the database and its mode grants nothing the database's does
// not (files::fits_beside; beside a database not made yet, this process's
// user's and private). Another user's file, in a folder both may write,
// would read what the run writes into it: it is passed over, left as it
// is, as is a name whose companions ("-wal", "-journal", ...) cannot be
// removed from beside it. A file a dead run left is emptied and its
// companions removed, so the claim starts from nothing. Errors: the
// system's text; when every name is refused, the first refusal ("{path}
// belongs to {user}, who may not write {like}; remove it", "{path} has
// mode 0666, wider than {like}'s 0600; remove it", "{path}-wal could not
// be removed; remove it", "{path} is a symbolic link; remove it", ...).
Result<std::unique_ptr<RunClaim>> claim_run_file(const std::filesystem::path& dir, std::string_view name,
                                                 const std::filesystem::path& like = {});

// Claims the file at `path` as it stands (made empty when missing; a dead
// run's content and companions are kept): what a run holding a name of its
// own choosing does. It names no database, so any regular file with one
// name is taken. Error: the system's text, "File exists" when another run
// holds it, "{path} is a symbolic link" and the like (working_file.h) when
// the path holds what a run never makes, left as it is.
Result<std::unique_ptr<RunClaim>> claim_file(const std::filesystem::path& path);

// Takes the claim on `fd`, a file this process has just created at `path`
// and holds open, and checks that `path` still names it (a sweep may have
// removed it before the claim). False: the file is not this run's; the
// caller closes it and makes another.
bool claim_new_file(int fd, const std::filesystem::path& path);

// Removes from `dir` the run files of `names` (".{name}-" followed by
// digits, optionally "." and digits) that no run claims, and the
// companions of each (files::remove_companions): what runs killed midway left. A
// companion whose file is gone goes too. A file this process claims, and
// every other name, stays; a directory is never removed. Best effort.
void remove_unclaimed_run_files(const std::filesystem::path& dir, const std::vector<std::string>& names);

// Removes the file at `path` when no run claims it (and this process does
// not), taking the claim for the removal. Best effort.
void remove_if_unclaimed(const std::filesystem::path& path);

}  // namespace qv::files
