// Why SQLite could not open, read or write a database file, in words a user
// can act on. SQLite's own texts for these failures ("unable to open
// database file", "attempt to write a readonly database") say neither what
// is wrong nor what to do: a directory, a file this user may not read or
// write, and a folder where SQLite may not make the log all read alike.
// The file system tells them apart.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::sqlite {

// {db}: the database as it was given; {user}: util/database_mode.h's
// describe_user; {owner}, {mode}: the file's or folder's; {me}: this
// process's user.
inline constexpr std::string_view kMsgIsDirectory =
    "{db}: is a directory: give the path of a memory's file (a new one is made there when missing)";
inline constexpr std::string_view kMsgNoFolder = "{db}: the folder {dir} does not exist: make it first";
inline constexpr std::string_view kMsgNoSearch =
    "{db}: permission denied: {me} may not reach the file (a folder on its path is closed to it): open "
    "it as a user who may, or open the folders on its path to {me}";
inline constexpr std::string_view kMsgFileDenied =
    "{db}: permission denied: {file} belongs to {owner} with mode {mode:04o}, which lets {me} {what}: "
    "open the memory as a user who may read and write it, or have its owner share it (for a group: "
    "mode 0660 in a folder with the setgid bit)";
inline constexpr std::string_view kMsgFolderDenied =
    "{db}: permission denied: the folder {dir} belongs to {owner} with mode {mode:04o}, where {me} may "
    "not make files, and SQLite makes the memory's {what} there: let {me} write the folder, or move "
    "the memory to a folder {me} may write";
// {what} of kMsgFileDenied and kMsgFolderDenied.
inline constexpr std::string_view kCannotRead = "neither read nor write it";
inline constexpr std::string_view kCannotWrite = "read it but not write it";
inline constexpr std::string_view kMakesFile = "file";
inline constexpr std::string_view kMakesLog = "log (-wal and -shm)";

// The reason the file system gives for a failure to open, read or write
// the database file `path` (as SQLite was handed it), shown as `shown`;
// none when it gives none (the caller keeps SQLite's text). For failures
// SQLite reports as SQLITE_CANTOPEN, SQLITE_READONLY or SQLITE_PERM.
std::optional<std::string> explain_open_failure(const std::string& path, const std::string& shown);

}  // namespace qv::sqlite
