/*
 * Reads an edge id and an optional database path from the command words, hands the id to the
 * store's restore routine and prints the edge that comes back. parse_args checks the words and
 * succeeds only with an id set, and cmd_restore relies on that when it dereferences the id. An
 * empty result from the store takes the branch that writes to io.err; both outcomes end in
 * Status::Ok().
 */
#include "cli/commands/restore.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include "cli/commands/db_path.h"
#include "cli/commands/shared.h"
#include "corelib/maintenance/restore.h"
#include "corelib/util/numbers.h"

namespace qv::cli::commands {

namespace {

constexpr std::string_view kUsage = "Usage: quorvel restore <edge_id> [--db <PATH>]";
constexpr std::string_view kUnexpected = "unexpected argument: {}";
constexpr std::string_view kBadId = "edge id must be an integer, got: {}";
constexpr std::string_view kNothing = "Edge {} was not superseded (or does not exist) — nothing to restore.\n";
constexpr std::string_view kRestored = "Restored edge {}: \"{}\" → \"{}\" ({}) · confidence {}\n";
constexpr std::string_view kLiveAgain = "The old lesson is live again and will surface in searches.\n";

struct RestoreArgs {
    std::optional<int64_t> id;
    std::optional<std::string> db;
};

// The words may come in either order: `7 --db x.db` and `--db x.db 7` give the same result. There
// is no separate flag test, so `--force` before the id fails as a bad integer and after it as an
// unexpected argument.
Result<RestoreArgs> parse_args(const Words& words) {
    if (words.empty()) return Error(std::string(kUsage));
    RestoreArgs args;
    for (size_t k = 0; k < words.size(); ++k) {
        // A "--db" without its path is refused: restoring on the default
        // database would change a store the user did not name.
        QV_TRY(is_db, read_db_option(words, k, args.db, kUsage));
        if (is_db) continue;
        const std::string& w = words[k];
        // Tests whether an id was given, not its value, so an id of 0 also makes a second word an
        // error.
        if (args.id) {
            return Error(fmt::format(kUnexpected, w));
        } else {
            auto id = num::parse_i64(w);
            if (!id.ok()) return Error(fmt::format(kBadId, w));
            args.id = *id;
        }
    }
    if (!args.id) return Error(std::string(kUsage));
    return args;
}

}  // namespace

CommandResult cmd_restore(const Words& words, const Io& io) {
    QV_TRY(args, parse_args(words));
    const int64_t id = *args.id;
    QV_TRY(store, open_or_create_store(db_path_or_default(args.db)));
    QV_TRY(edge, restore_superseded_edge(store, id));
    if (!edge) {
        io.err << fmt::format(kNothing, id);
        return Status::Ok();
    }
    io.out << fmt::format(kRestored, id, edge->from_text, edge->to_text, edge->relation,
                          num::fixed(edge->confidence, 2))
           << kLiveAgain;
    return Status::Ok();
}

}  // namespace qv::cli::commands
