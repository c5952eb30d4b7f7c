/*
 * Reads the words the snapshot commands share: the database path and at most one argument.
 * read_db_and_argument sends flags through read_common_word, which takes --db or returns the
 * error.
 */
#include "cli/commands/snapshot/words.h"

#include <fmt/format.h>

namespace qv::cli::commands::git {

Status read_common_word(const Words& words, size_t& i, std::optional<std::string>& db) {
    QV_TRY(is_db, read_db_option(words, i, db, {}));
    if (is_db) return Status::Ok();
    const std::string& w = words[i];
    if (looks_like_flag(w)) return Error(fmt::format("unknown flag: {}", w));
    return Error(fmt::format("unexpected argument: {}", w));
}

Result<DbAndArgument> read_db_and_argument(const Words& words) {
    DbAndArgument a;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // Only flags are passed on, and i goes by reference so that the path after --db is skipped
        // and not taken as the argument.
        if (looks_like_flag(w)) {
            QV_CHECK(read_common_word(words, i, a.db));
        } else if (a.argument) {
            return Error(fmt::format("unexpected extra argument: {}", w));
        } else {
            a.argument = w;
        }
    }
    return a;
}

}  // namespace qv::cli::commands::git
