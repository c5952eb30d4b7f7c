// The shape of a `quorvel` command: its words, where it writes, what it hands
// back, and its entry in the command table (cli/dispatch.cpp).
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/util/result.h"

namespace qv::cli {

// The words after a command word, passed on unchanged.
using Words = std::vector<std::string>;

// Where a command writes: standard output and standard error when run from the
// command line, string streams in tests.
struct Io {
    std::ostream& out;
    std::ostream& err;
};

// What a command hands back to the entry, which turns it into the exit code:
// success is 0; an error is printed on standard error as "A: B: C" and gives 1;
// a command that printed its own message (a usage text, say) may give a code
// of its own.
class [[nodiscard]] CommandResult {
public:
    CommandResult(Status status) : error_(status.ok() ? std::nullopt : std::optional(status.error())) {}  // NOLINT
    CommandResult(Error error) : error_(std::move(error)) {}                                              // NOLINT
    static CommandResult exit_code(int code) {
        CommandResult r{Status::Ok()};
        r.code_ = code;
        return r;
    }
    // 0, 1 for an error, or the code given to exit_code().
    int code() const { return error_ ? 1 : code_; }
    // The error to print, when there is one.
    const std::optional<Error>& error() const { return error_; }

private:
    std::optional<Error> error_;
    int code_ = 0;
};

// A command body: parses its own words, writes to `io`, and hands back its
// result. Every client blocks its own thread, so a command is a plain call on
// the caller's thread.
using Handler = std::function<CommandResult(const Words& words, const Io& io)>;

// One entry of the command table.
struct Command {
    std::string_view word;  // matched exactly: case, blanks and all
    Handler run;
    // Answered by the entry before the dispatcher (the configuration words):
    // such a command opens no database and is not a dispatch() word.
    bool before_dispatch = false;
    // False for the words that never read the database path (help and the
    // configuration words): an unusable QUORVEL_DB does not stop them.
    bool reads_db_path = true;
};

}  // namespace qv::cli
