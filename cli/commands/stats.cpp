/*
 * Collects a store's figures over one SQLite connection and prints them as an aligned text report.
 * cmd_stats reads the words, measures the file, opens the store, then alternates queries with
 * output, so nothing is buffered for the end. The fork and prediction sections come last, in
 * helpers that stay silent and succeed when their data is absent. The report texts are templates
 * filled by position, so a template and the arguments of its call have to change together.
 */
#include "cli/commands/stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "cli/commands/db_path.h"
#include "cli/commands/shared.h"
#include "corelib/maintenance/stats.h"
#include "corelib/util/clock.h"
#include "corelib/util/numbers.h"
#include "corelib/util/text.h"

namespace qv::cli::commands {

namespace {

constexpr std::string_view kUsage = "Usage: quorvel stats [--db <PATH>]";

constexpr std::string_view kTitle = "quorvel stats — {}\n";
constexpr std::string_view kFileLine = "  file: {} · schema v{}\n";
constexpr std::string_view kChunksLine =
    "  chunks:            {}  (q_value {}–{}, avg {}; {} tuned by consolidation)\n";
constexpr std::string_view kEdgesLine = "  causal edges:      {} active · {} invalidated\n";
constexpr std::string_view kFactsLine = "  facts:             {} active · {} superseded/invalidated\n";
constexpr std::string_view kLabelRow = "      {} {}\n";
constexpr std::string_view kMetaLine = "  meta edges:        {}\n";
constexpr std::string_view kCooccurrenceLine = "  co-occurrence:     {}\n";
constexpr std::string_view kEmbeddingsLine = "  edge embeddings:   {}\n";
constexpr std::string_view kTopTagsLine = "  top task tags:     {}\n";
constexpr std::string_view kLatestLine = "  latest memory:     {}\n";
constexpr std::string_view kContextLine = "  context edges:     {} (v14 abduction substrate)\n";
constexpr std::string_view kForkPairsLine = "  fork pairs:        {} (same-context natural experiments)\n";
constexpr std::string_view kForkDensityLine = "      fork density:  {}\n";
constexpr std::string_view kForkTrigger = "      (Phase-3 trigger: >= 30 pairs in one task_tag)\n";
constexpr std::string_view kPredictionsLine =
    "  predictions:       {} resolved ({} accuracy, {} ambiguous) · {} pending\n";
constexpr std::string_view kPendingOnlyLine = "  predictions:       0 resolved · {} pending\n";
constexpr std::string_view kNoAccuracy = "n/a";
constexpr std::string_view kSizeBytes = "{} B";
constexpr std::string_view kSizeScaled = "{} {}";
constexpr std::string_view kLabelJoin = ", ";
constexpr size_t kLabelWidth = 14;

// Years a calendar date can show here (as date-time libraries commonly
// bound them); a time outside is printed as its number of seconds.
constexpr int64_t kFirstYear = -262143;
constexpr int64_t kLastYear = 262142;

// The label left-aligned in 14 characters, longer labels in full.
std::string label_cell(const std::string& label) {
    // Works on the character count, so a label with multi-byte letters still lines up: "caused_by"
    // has 9 characters and gets 5 spaces. The comparison below also keeps the unsigned subtraction
    // from wrapping for a label longer than the column.
    const size_t chars = text::char_count(label);
    return chars >= kLabelWidth ? label : label + std::string(kLabelWidth - chars, ' ');
}

void print_label_rows(const LabelCounts& rows, const Io& io) {
    for (const auto& [label, count] : rows) io.out << fmt::format(kLabelRow, label_cell(label), count);
}

// Puts all pairs on one line, where print_label_rows gives each pair a line of its own.
std::string joined(const LabelCounts& rows) {
    return fmt::format("{}", fmt::join(format_count_pairs(rows), kLabelJoin));
}

std::string latest_memory_text(int64_t secs) {
    // Both bounds are computed once, on the first call. The upper one is the second before 1
    // January of the year after kLastYear, so the whole of kLastYear is accepted.
    static const int64_t first = clock::days_from_civil(kFirstYear, 1, 1) * 86400;
    static const int64_t last = clock::days_from_civil(kLastYear + 1, 1, 1) * 86400 - 1;
    if (secs < first || secs > last) return std::to_string(secs);
    return format_utc_seconds(secs);
}

// Both counts are read before either line is written, so a failure of the second query leaves no
// half-printed section. The density is queried afterwards, and its failure leaves those two lines
// standing.
Status print_forks(sqlite::Connection& conn, const Io& io) {
    QV_TRY(present, has_fork_table(conn));
    if (!present) return Status::Ok();
    QV_TRY(pairs, count_fork_pairs(conn));
    QV_TRY(context, count_context_edges(conn));
    io.out << fmt::format(kContextLine, context) << fmt::format(kForkPairsLine, pairs);
    QV_TRY(density, fork_density(conn));
    // The trigger text is fixed: it follows any non-empty density list, and no count is compared
    // with 30 here.
    if (!density.empty()) io.out << fmt::format(kForkDensityLine, joined(density)) << kForkTrigger;
    return Status::Ok();
}

Status print_predictions(const store::CausalStore& store, sqlite::Connection& conn, const Io& io) {
    QV_TRY(stats, prediction_figures(store, conn));
    if (!stats) return Status::Ok();  // the line is left out
    // Pending predictions with none resolved give the short line; with none of either, nothing is
    // printed.
    if (stats->resolved > 0) {
        // Ambiguous outcomes leave the denominator: with 10 resolved, 2 ambiguous and 6 correct, 8
        // are decided and the ratio is 6 / 8 = 0.75. If all resolved ones are ambiguous, decided
        // is 0 and "n/a" takes the place of a division by zero.
        const int64_t decided = stats->resolved - stats->ambiguous;
        const std::string accuracy =
            decided > 0 ? num::percent(static_cast<double>(stats->correct) / static_cast<double>(decided)) + "%"
                        : std::string(kNoAccuracy);
        io.out << fmt::format(kPredictionsLine, stats->resolved, accuracy, stats->ambiguous, stats->pending);
    } else if (stats->pending > 0) {
        io.out << fmt::format(kPendingOnlyLine, stats->pending);
    }
    return Status::Ok();
}

}  // namespace

std::string format_file_size(uint64_t bytes) {
    if (bytes < 1024) return fmt::format(kSizeBytes, bytes);
    constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    // Moves up a unit while the value is at least 1024: 1536 bytes stay at 1.5 KiB, while 1048576
    // become 1024 KiB and then 1.0 MiB. The bound on unit keeps the index inside kUnits, so 5 TiB
    // shows as 5120.0 GiB.
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format(kSizeScaled, num::fixed(value, 1), kUnits[unit]);
}

CommandResult cmd_stats(const Words& words, const Io& io) {
    QV_TRY(path, parse_db_only(words, kUsage));
    std::error_code ec;
    // Has to come before the store is opened, because opening creates a missing file. The
    // error_code overload reports such a file through ec instead of throwing; it then counts as
    // size 0 and takes the same path as an empty one.
    uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) size = 0;
    QV_TRY(store, open_or_create_store(path));
    QV_TRY(pc, store.conn());
    sqlite::Connection& conn = *pc;
    // A file that held nothing was made a database by the open, whose pages
    // are still in its log: its size is what the database now holds.
    if (size == 0) {
        QV_TRY(made, database_bytes(conn));
        // Clamped before the cast, since a negative number would become a huge unsigned one.
        size = static_cast<uint64_t>(std::max<int64_t>(made, 0));
    }
    // Read before the title is written, so a failure up to this point prints no part of the
    // report.
    QV_TRY(f, read_store_figures(conn));

    io.out << fmt::format(kTitle, path.string());
    io.out << fmt::format(kFileLine, format_file_size(size), f.schema_version);
    io.out << '\n';
    io.out << fmt::format(kChunksLine, f.chunks, num::fixed(f.q_min, 2), num::fixed(f.q_max, 2), num::fixed(f.q_avg, 3),
                          f.tuned_chunks);
    io.out << fmt::format(kEdgesLine, f.live_edges, f.invalidated_edges);
    QV_TRY(relations, live_edges_per_relation(conn));
    print_label_rows(relations, io);
    io.out << fmt::format(kFactsLine, f.live_facts, f.retired_facts);
    QV_TRY(scopes, live_facts_per_scope(conn));
    print_label_rows(scopes, io);
    io.out << fmt::format(kMetaLine, f.meta_edges) << fmt::format(kCooccurrenceLine, f.cooccurrence_edges)
           << fmt::format(kEmbeddingsLine, f.edge_embeddings);
    io.out << '\n';
    QV_TRY(tags, top_task_tags(conn));
    if (!tags.empty()) io.out << fmt::format(kTopTagsLine, joined(tags));
    // The time is optional; without one the line is dropped.
    if (f.newest_chunk_time) io.out << fmt::format(kLatestLine, latest_memory_text(*f.newest_chunk_time));
    QV_CHECK(print_forks(conn, io));
    QV_CHECK(print_predictions(store, conn, io));
    return Status::Ok();
}

}  // namespace qv::cli::commands
