// What every open of a database file checks once SQLite holds the file and
// before it reads a page: that the file has one name, and that the files
// SQLite would take beside it as its own ("-wal", "-shm", "-journal") are
// ones it may trust.
//
// SQLite keys a database's log, index and journal on the name it opened the
// file by (links followed): one file reached by two hard-linked names gets
// two logs, and a write committed through one name is lost, or damages the
// file, through the other. Such a file is refused, by whichever name, for as
// long as it has more than one; a symbolic link names the file it points
// to, whose companions SQLite uses, and is fine.
//
// SQLite trusts what its companions hold: a log's frames are read as the
// database's pages, the index says where they are, and a hot journal is
// played back into the file. One that another user made first, in a folder
// both may write, could read what SQLite writes into it and change what it
// reads. A companion is used only when it is a regular file whose owner may
// write the database and whose permissions grant nothing the database's do
// not (util/database_mode.h); one that grants more and that this process
// may narrow (its own user's, or anyone's for root) is given the database's
// permissions, as the working files are. Otherwise the open fails with a
// message that names the file and its owner and says to remove it.
//
// Windows: SQLite opens these files by name, so the checks look by name
// too. A name given to the file after the check, or a companion another user
// makes between the check and SQLite's first read (which opens the log and
// the index: the very next statement of every open of this system), is not
// seen by this connection; the next connection's open sees it.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "corelib/util/result.h"

namespace qv::sqlite {

// The refusals; {db}: the database as it was given; {file}: the companion
// as SQLite names it; {user}: util/database_mode.h's describe_user.
inline constexpr std::string_view kMsgOtherNames =
    "{db}: the file has {n} names (hard links), and SQLite keeps a log for each name, so a write made "
    "through one name is lost through another: keep one name and remove the others (a symbolic link "
    "to the file is fine)";
inline constexpr std::string_view kMsgCompanionOwner =
    "{db}: {file} belongs to {user}, who may not write the database, and SQLite would trust what it "
    "holds: remove {file}, then open the memory again";
inline constexpr std::string_view kMsgCompanionWider =
    "{db}: {file} belongs to {user} with mode {mode:04o}, which grants more than the database's "
    "{db_mode:04o}, and SQLite would trust what it holds: remove {file}, then open the memory again";
inline constexpr std::string_view kMsgCompanionKind =
    "{db}: {file} is not a regular file, and SQLite would take it as the database's own: remove "
    "{file}, then open the memory again";

// Checks the database file the connection `db` has just opened (its "main"
// file), as above. `shown`: the database as it was given, for messages.
// Ok for a connection with no file (an in-memory database) or one whose
// file SQLite itself will fail to read.
Status check_opened_database(sqlite3* db, const std::string& shown);

}  // namespace qv::sqlite
