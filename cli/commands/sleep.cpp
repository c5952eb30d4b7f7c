/*
 * Runs one consolidation cycle on a database, or installs an earlier consolidated copy in its
 * place. cmd_sleep reads the clock once and picks a path: --restore goes to run_restore,
 * --immutable cycles a new copy, and otherwise the database itself is cycled. The one time value
 * feeds the cycle and the names of copy and backup, so they agree within a run. Both cycle paths
 * build a LiveEdgeSnapshot over the store they cycle and hand it first to run_cycle, then to the
 * report.
 */
#include "cli/commands/sleep.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/commands/db_path.h"
#include "cli/commands/shared.h"
#include "cli/commands/sleep_report.h"
#include "corelib/consolidate/config.h"
#include "corelib/consolidate/cycle.h"
#include "corelib/maintenance/store_copies.h"
#include "corelib/util/clock.h"
#include "corelib/util/numbers.h"
#include "corelib/util/text.h"

namespace qv::cli::commands {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "Usage: quorvel sleep [--db <PATH>] [--dry-run] [--auto] [--immutable] | sleep --restore <consolidated.db>";
constexpr std::string_view kRestoreUsage = "Usage: quorvel sleep --restore <consolidated.db> [--db <PATH>]";
constexpr std::string_view kAutoFlag = "--auto";
constexpr std::string_view kImmutableFlag = "--immutable";
constexpr std::string_view kRestoreFlag = "--restore";
// Fixed-width fields from year down to second make the names of one database's copies sort by
// time. Two runs within the same second get the same name.
constexpr const char* kStampFormat = "%Y%m%d_%H%M%S";

constexpr std::string_view kStoreOpened = "[sleep] store opened, starting consolidation\n";
constexpr std::string_view kCycleReturned = "[sleep] consolidation returned\n";
constexpr std::string_view kSkipped =
    "=== Sleep Consolidation: SKIPPED (recent diversity {} < 0.4) — nothing new to consolidate ===\n";
constexpr std::string_view kImmutableTitle = "=== Sleep Consolidation (IMMUTABLE — new store) ===\n";
constexpr std::string_view kOriginal = "  original untouched: {}\n";
constexpr std::string_view kConsolidatedStore = "  consolidated store: {}\n";
constexpr std::string_view kPreview = "  preview diversity: {} ({} edges)\n";
constexpr std::string_view kToActivate = "  to activate: sleep --restore {} [--db {}]\n";
constexpr std::string_view kBackedUp = "Backed up current store: {}\n";
constexpr std::string_view kRestored = "Restored consolidated store: {} → {}\n";
constexpr std::string_view kRollback = "Backup (rollback): {}\n";

constexpr std::string_view kNotUtf8 = "database path is not valid UTF-8: {}";
constexpr std::string_view kRestoreNeedsPath = "--restore requires a path\n{}";
constexpr std::string_view kUnexpectedArg = "unexpected arg: {}\n{}";
constexpr std::string_view kConsolidatedName = "{}.consolidated-{}";
constexpr std::string_view kBackupName = "{}.bak.{}";

// The database file name without its last extension; the default stem for a
// path without a file name.
std::string file_stem(const fs::path& db) {
    // A path such as `dir/` has an empty file name, and it falls back to the default stem as ".."
    // does. Otherwise just the last extension goes: "a.b.db" gives "a.b".
    const fs::path name = db.filename();
    if (name.empty() || name == "." || name == "..") return default_db_stem();
    return name.stem().string();
}

// A file beside the database named from its stem and the time of `now`.
fs::path sibling(const fs::path& db, std::string_view pattern, int64_t now) {
    // fmt::runtime is needed because the pattern is a parameter and not a compile-time constant.
    // For /data/q.db at second 0, kConsolidatedName gives /data/q.consolidated-19700101_000000.
    return db.parent_path() / fmt::format(fmt::runtime(pattern), file_stem(db), clock::format_utc(now, kStampFormat));
}

// Progress lines go to io.err and the result to io.out, so the report can be captured without
// them.
CommandResult run_in_place(const fs::path& db, const consolidate::ConsolidationConfig& config, bool dry_run,
                           int64_t now, const Io& io) {
    QV_TRY(store, open_store(db));
    io.err << kStoreOpened;
    // One snapshot serves the cycle and the report, so the closing drift text comes from these
    // rows and not from opening the path again.
    store::LiveEdgeSnapshot live(store);
    QV_TRY(report, consolidate::stages::run_cycle(live, config, dry_run, now, io.err));
    io.err << kCycleReturned;
    // A skipped cycle gets one line in place of the full report, and the command still succeeds.
    if (report.skipped) {
        io.out << fmt::format(kSkipped, num::fixed(report.recent_diversity, 2));
        return Status::Ok();
    }
    print_sleep_report(report, db, std::nullopt, io.out, config.bias_audit, &store, &live);
    return Status::Ok();
}

CommandResult run_immutable(const fs::path& db, const consolidate::ConsolidationConfig& config, int64_t now,
                            const Io& io) {
    // The copy is named from this path and then opened by it again; a path
    // that is not UTF-8 would not survive the round trip.
    if (!text::is_valid_utf8(db.string())) return Error(fmt::format(kNotUtf8, db.string()));
    QV_TRY(store, open_store(db));
    // The `true` makes this a dry run over the original, which supplies the preview diversity
    // printed below. The cycle that writes runs on the copy.
    QV_TRY(preview, consolidate::stages::run_cycle(store, config, true, now, io.err));

    // Made before the writing cycle, so that the cycle's changes land in the new file. If the copy
    // fails, nothing but the dry run has taken place.
    QV_TRY(copy, copy_to_new_store(db, sibling(db, kConsolidatedName, now)));
    QV_TRY(copy_store, open_store(copy));
    store::LiveEdgeSnapshot live(copy_store);
    QV_TRY(report, consolidate::stages::run_cycle(live, config, false, now, io.err));
    io.out << kImmutableTitle << fmt::format(kOriginal, db.string()) << fmt::format(kConsolidatedStore, copy.string())
           << fmt::format(kPreview, num::fixed(preview.recent_diversity, 2), report.replay_top.size())
           << fmt::format(kToActivate, copy.string(), db.string()) << '\n';
    // Passing `copy` adds the report line that names the consolidated store; the drift text at the
    // end is made from the copy's rows.
    print_sleep_report(report, db, copy, io.out, config.bias_audit, &copy_store, &live);
    return Status::Ok();
}

// Reads "--db PATH" pairs of words[from, to) into `db`; any other word is
// refused.
Status read_db_pairs(const Words& words, size_t from, size_t to, std::optional<std::string>& db) {
    // Copies the slice so that read_db_option cannot look past `to`. In `--db --restore x.db` the
    // --db thus has no path, instead of taking "--restore" as one.
    const Words range(words.begin() + static_cast<std::ptrdiff_t>(from),
                      words.begin() + static_cast<std::ptrdiff_t>(to));
    for (size_t k = 0; k < range.size(); ++k) {
        // Taken before the call, which moves k onto the path. A lone --db is passed over under
        // Ignore with a true result, and `last` is what turns it into the unexpected-arg error.
        // For `--db a.db`, `last` is false at k = 0 and the loop ends after k = 1.
        const bool last = k + 1 >= range.size();
        QV_TRY(is_db, read_db_option(range, k, db, {}, MissingDbPath::Ignore));
        if (!is_db || last) return Error(fmt::format(kUnexpectedArg, range[k], kRestoreUsage));
    }
    return Status::Ok();
}

// Activates a consolidated copy: the current database's content goes to
// the backup and the copy's is installed under one write lock, through the
// online backup API, never by copying bytes over a database that may be
// open. Words before --restore may only name the database.
CommandResult run_restore(const Words& words, size_t at, int64_t now, const Io& io) {
    std::optional<std::string> given;
    // Both sides of `--restore <path>` fill the same `given`, so a --db after it replaces one
    // before it. Flags such as --auto or --dry-run are refused on either side.
    QV_CHECK(read_db_pairs(words, 0, at, given));
    if (at + 1 >= words.size()) return Error(fmt::format(kRestoreNeedsPath, kRestoreUsage));
    const fs::path source = words[at + 1];
    QV_CHECK(read_db_pairs(words, at + 2, words.size(), given));
    const fs::path db = db_path_or_default(given);
    if (db.empty()) return Error(std::string(kDbPathEmpty));
    // Comes before restore_store_copy, so a source that fails the check ends the command with the
    // current database still in place.
    QV_CHECK(check_consolidated_store(source));

    QV_TRY(backed_up, restore_store_copy(source, db, sibling(db, kBackupName, now)));
    const fs::path backup = backed_up.value_or(sibling(db, kBackupName, now));
    if (backed_up) io.out << fmt::format(kBackedUp, backup.string());
    io.out << fmt::format(kRestored, source.string(), db.string()) << fmt::format(kRollback, backup.string());
    return Status::Ok();
}

}  // namespace

CommandResult cmd_sleep(const Words& words, const Io& io) {
    const bool auto_skip = std::find(words.begin(), words.end(), kAutoFlag) != words.end();
    const bool immutable = std::find(words.begin(), words.end(), kImmutableFlag) != words.end();
    const int64_t now = clock::now_secs();
    const auto restore = std::find(words.begin(), words.end(), kRestoreFlag);
    // Tested before the other options are parsed, because run_restore has its own word rules and
    // parse_db_and_dry_run would refuse --restore as an unknown flag.
    if (restore != words.end()) return run_restore(words, static_cast<size_t>(restore - words.begin()), now, io);

    Words rest;
    for (const auto& w : words) {
        // Drops the two flags already read above; parse_db_and_dry_run would refuse them.
        if (w != kAutoFlag && w != kImmutableFlag) rest.push_back(w);
    }
    QV_TRY(options, parse_db_and_dry_run(rest, kUsage));
    QV_CHECK(ensure_parent_dir(options.db));
    // --auto reaches the cycle through this config alone; run_in_place learns of a skip from
    // report.skipped.
    const auto config = consolidate::ConsolidationConfig::sleep(auto_skip);
    if (immutable) return run_immutable(options.db, config, now, io);
    return run_in_place(options.db, config, options.dry_run, now, io);
}

}  // namespace qv::cli::commands
