// The snapshot commands: `commit`, `log`, `checkout`, and the remote ones
// `remote`, `push`, `pull`, `clone`. Each reads its words, runs its step of
// corelib/snapshot_repo on the database and its state directory, and prints
// the report; the head moves only after the database work succeeded.
// Namespace commands::git: the name these commands are known by; the folder
// says what they work on.
#pragma once

#include "cli/commands/command.h"

namespace qv::cli::commands::git {

// `commit -m <message> [-m <more> ...] [--db P]`: snapshots the store as a
// new commit on top of the head and prints "commit {:.8} — {message}  (Δ
// edges {:+}, meta_edges {:+}, chunks {:+})"; an unchanged store prints
// "nothing to commit, working tree clean". A snapshot equal to an older
// commit than the head is refused, naming it, with nothing written: its
// object would be replaced and the parent chain would loop.
CommandResult cmd_commit(const Words& words, const Io& io);

// `log [--oneline] [--limit N] [--db P]`: the commits from the head back,
// each verified; never opens the database, creates nothing. A limit is
// tested after a commit is printed (0 shows one). Fails on a missing,
// damaged or repeated commit after printing the newer ones.
CommandResult cmd_log(const Words& words, const Io& io);

// `checkout <HEAD | HEAD~N | hash | prefix of 8+> [--db P]`: copies the
// database (online backup) to backups/pre-checkout-{secs}.db, or a free name
// beside it when that one is taken, rebuilds it from the commit in a
// temporary file beside it, installs that into the file P names with the
// online backup (other processes may have it open) and moves the head last.
CommandResult cmd_checkout(const Words& words, const Io& io);

// `remote add <name> <path|url> | list | remove <name> [--db P]`: the named
// remotes of the repository configuration (creates the state directory).
CommandResult cmd_remote(const Words& words, const Io& io);

// `push [<remote|path|url>] [--db P]`: sends the local commits the remote
// lacks, oldest first, then moves its ref from the head it had (a remote
// head off the local chain, or one moved meanwhile, is refused). Nothing
// local is written. Prints "pushed {n} commit(s) → {label}".
CommandResult cmd_push(const Words& words, const Io& io);

// `pull [<remote|path|url>] [--db P]`: fast-forward only. Fetches and
// verifies the remote commits after the local head, stores them, backs the
// database up, imports them oldest first with alignment and moves the head
// last. A remote behind the local head is "already up to date".
CommandResult cmd_pull(const Words& words, const Io& io);

// `clone <path|url|agent> [--db P]`: a new database from a remote's whole
// history, built beside P and renamed into place last (a failed clone
// leaves no database); saves the remote as "origin".
CommandResult cmd_clone(const Words& words, const Io& io);

}  // namespace qv::cli::commands::git
