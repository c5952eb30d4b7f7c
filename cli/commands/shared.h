// Small routines the maintenance commands share: the --db and --dry-run
// option readers, the text of labelled counts and of a UTC time, and the
// file stem of the default database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/commands/command.h"
#include "corelib/util/result.h"

namespace qv::cli::commands {

struct DbAndDryRun {
    std::filesystem::path db;  // --db's value (a later one wins), else default_db_path()
    bool dry_run = false;      // --dry-run, anywhere, any number of times
};

// What a "--db" with no word after it does.
enum class MissingDbPath {
    Refuse,  // the error "--db requires a path\n{usage}" ("--db requires a path" for an empty usage)
    Ignore,  // the word is passed over
};

// The one reader of the "--db PATH" option of every command. False when
// words[k] is another word; else true, with the next word as `db` (a later
// one wins) and `k` moved onto it. Errors: MissingDbPath::Refuse's when no
// word follows; kDbPathEmpty (db_path.h) when the next word is empty.
// The path is resolved with db_path_or_default (db_path.h).
Result<bool> read_db_option(const Words& words, size_t& k, std::optional<std::string>& db, std::string_view usage,
                            MissingDbPath missing = MissingDbPath::Refuse);

// Two or more bytes beginning with "--".
bool looks_like_flag(std::string_view word);

// "unknown flag: {word}\n{usage}".
Error unknown_flag(std::string_view word, std::string_view usage);

// Refuses a word that becomes stored text (a remote, a tag, a message, an
// agent id: JSON and the database hold UTF-8 only, and a replaced byte would
// name something else) before anything is written. File paths are not
// checked: they stay bytes. Error: "{what} is not valid UTF-8: {word}", the
// word through text::escape_bytes.
Status require_utf8_word(std::string_view what, std::string_view word);

// Reads `words` allowing only "--db PATH" (a later one wins); the default
// database without one. Errors: those of take_db_value and unknown_flag.
Result<std::filesystem::path> parse_db_only(const Words& words, std::string_view usage);

// Reads `words` in order: "--db" and the next word (an empty word gives the
// empty path), "--dry-run"; anything else is refused. Errors end with the
// usage text: "--db requires a path\n{usage}" for a last "--db", "unknown
// flag: {word}\n{usage}" for any other word (the rest is not read).
Result<DbAndDryRun> parse_db_and_dry_run(const Words& words, std::string_view usage);

// "{label} ({count})" per pair, in order.
std::vector<std::string> format_count_pairs(const std::vector<std::pair<std::string, int64_t>>& pairs);

// `secs` (Unix seconds) as "%Y-%m-%d %H:%M:%S UTC".
std::string format_utc_seconds(int64_t secs);

// The default database file name without its extension ("quorvel").
std::string default_db_stem();

}  // namespace qv::cli::commands
