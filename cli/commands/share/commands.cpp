/*
 * Turns the words of the two transfer commands into options, moves records between a database and
 * a share file, and prints the counts. Each command parses its words through ArgWalker into an
 * args struct, prints the usage if no file was named, and otherwise enters its run function.
 * Export reads the store before it touches the output file; import reads and checks the input file
 * before it touches the database. Errors about the share file carry a "write" or "read" context
 * with the name as typed.
 */
#include "cli/commands/share/commands.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "cli/commands/db_path.h"
#include "cli/commands/shared.h"
#include "corelib/share/export.h"
#include "corelib/share/import.h"
#include "corelib/share/redact.h"
#include "corelib/util/database_files.h"
#include "corelib/util/files.h"
#include "corelib/util/numbers.h"
#include "corelib/util/text.h"

namespace qv::cli::commands::io {

namespace {

// A std::string built at startup and not a constexpr view, because kKeyPrefix is formatted into
// it. ArgWalker keeps a view of it, which works because the string lives as long as the program.
const std::string kExportUsage = fmt::format(
    "Usage: quorvel export <file.jsonl> [--db <PATH>] [--task-tag X] [--min-confidence 0.5] [--since <unix_ts>] "
    "[--include-invalidated] [--no-redact]\n"
    "  Text is best-effort redacted ({}\u2026, Bearer, password=\u2026, private-key headers) unless --no-redact.",
    kKeyPrefix);

constexpr std::string_view kImportUsage =
    "Usage: quorvel import <file.jsonl> [--db <PATH>] [--dry-run] [--task-tag Y] [--align]\n"
    "--task-tag Y tags all imported edges (e.g. the source agent's name).\n"
    "--align      propagate state (valid_to/confidence) onto existing edges\n"
    "instead of skipping them (used by `pull` for snapshots).";

// A missing file argument: the usage, and exit code 1 without an error line.
CommandResult usage_exit(std::string_view usage, const Io& io) {
    io.err << usage << '\n';
    return CommandResult::exit_code(1);
}

// Walks the words: options through `option` (which may take the next word),
// the one positional word as the file.
class ArgWalker {
public:
    // Keeps a reference and a view, not copies, so the word list and the usage text must outlive
    // the walker.
    ArgWalker(const std::vector<std::string>& args, std::string_view usage) : args_(args), usage_(usage) {}

    bool more() const { return i_ < args_.size(); }
    // "--db PATH" at the current word, taken into `db`; false for another word.
    Result<bool> db_option(std::optional<std::string>& db) {
        // Works on a copy of the position, so a word other than "--db" leaves i_ in place for
        // take(). With i_ = 2 on "--db", read_db_option moves k to the path at 3 and i_ becomes 4.
        // The caller must have checked more(), as the current word is read without a bounds test.
        size_t k = i_;
        QV_TRY(is_db, read_db_option(args_, k, db, usage_));
        if (is_db) i_ = k + 1;
        return is_db;
    }
    // Needs more() to be true. The reference points into args_, so a parse loop can still use the
    // option's name after value() has moved on.
    const std::string& take() { return args_[i_++]; }
    // The value after an option, or the error "{flag} requires {what}\n{usage}".
    Result<std::string> value(std::string_view flag, std::string_view what) {
        // Whatever word follows is the value, even one that begins with dashes: `--task-tag
        // --align` sets the tag to "--align".
        if (!more()) return Error(fmt::format("{} requires {}\n{}", flag, what, usage_));
        return take();
    }
    Error unknown_flag(std::string_view word) const { return commands::unknown_flag(word, usage_); }
    // Keeps the first plain word and refuses a second, so `export a b` fails naming b instead of
    // picking one of them.
    Status positional(std::string_view word, std::optional<std::string>& file) const {
        if (file) return Error(fmt::format("unexpected extra argument: {}\n{}", word, usage_));
        file = std::string(word);
        return Status::Ok();
    }

private:
    const std::vector<std::string>& args_;
    std::string_view usage_;
    size_t i_ = 0;
};

// `file` stays empty when no plain word was given. cmd_export tests that before it calls
// run_export, which dereferences it unchecked.
struct ExportArgs {
    ExportOptions options;
    std::optional<std::string> db;
    std::optional<std::string> file;
};

// The --db test comes first in each round because it consumes both of its words. The flag test
// follows the known options, so a word that reaches positional() does not begin with "--"; a
// single dash, as in "-x", makes a file name. A repeated option overwrites its earlier value.
Result<ExportArgs> parse_export_args(const std::vector<std::string>& args) {
    ExportArgs a;
    ArgWalker w(args, kExportUsage);
    while (w.more()) {
        QV_TRY(is_db, w.db_option(a.db));
        if (is_db) continue;
        const std::string& word = w.take();
        if (word == "--task-tag") {
            QV_TRY(v, w.value(word, "a value"));
            a.options.task_tag = std::move(v);
        } else if (word == "--min-confidence") {
            QV_TRY(v, w.value(word, "a number"));
            auto f = num::parse_f64(v);
            if (!f) return Error(fmt::format("--min-confidence must be a float, got: {}", v));
            a.options.min_confidence = *f;
        } else if (word == "--since") {
            QV_TRY(v, w.value(word, "a unix timestamp"));
            auto t = num::parse_i64(v);
            if (!t) return Error(fmt::format("--since must be an integer, got: {}", v));
            a.options.since = *t;
        } else if (word == "--include-invalidated") {
            a.options.include_invalidated = true;
        } else if (word == "--no-redact") {
            a.options.redact = false;
        } else if (looks_like_flag(word)) {
            return w.unknown_flag(word);
        } else {
            QV_CHECK(w.positional(word, a.file));
        }
    }
    return a;
}

struct ImportArgs {
    ImportOptions options;
    std::optional<std::string> db;
    std::optional<std::string> file;
};

Result<ImportArgs> parse_import_args(const std::vector<std::string>& args) {
    ImportArgs a;
    ArgWalker w(args, kImportUsage);
    while (w.more()) {
        QV_TRY(is_db, w.db_option(a.db));
        if (is_db) continue;
        const std::string& word = w.take();
        if (word == "--dry-run") {
            a.options.dry_run = true;
        } else if (word == "--task-tag") {
            QV_TRY(v, w.value(word, "a value"));
            // Checked while parsing, so a bad tag ends the command before the input file is read
            // or the database opened. `word` still holds "--task-tag" here and names the option in
            // the error.
            QV_CHECK(require_utf8_word(word, v));
            a.options.task_tag = std::move(v);
        } else if (word == "--align") {
            a.options.align = true;
        } else if (looks_like_flag(word)) {
            return w.unknown_flag(word);
        } else {
            QV_CHECK(w.positional(word, a.file));
        }
    }
    return a;
}

// Ends each line, the last included, with a newline. The first loop sums the exact size so that
// one allocation is enough: {"ab", "c"} needs 3 + 2 = 5 bytes. No lines give an empty string, and
// so an empty file.
std::string join_lines(const std::vector<std::string>& lines) {
    size_t size = 0;
    for (const auto& l : lines) size += l.size() + 1;
    std::string out;
    out.reserve(size);
    for (const auto& l : lines) {
        out += l;
        out += '\n';
    }
    return out;
}

Status run_export(const ExportArgs& a, const Io& io) {
    const std::filesystem::path db = db_path_or_default(a.db);
    QV_TRY(store, open_or_create_store(db));
    QV_TRY(result, export_records(store, a.options));
    const std::filesystem::path out(*a.file);
    // A refusal of the output path, judged against the database in use, must end the command here,
    // before replace_file puts anything there.
    Status allowed = files::DatabaseFiles(db).check_output(out);
    if (!allowed.ok()) return allowed.error().context("write " + *a.file);
    // Lines sent down standard output are data: the report then goes to standard error.
    std::ostream& report = files::same_file_as_descriptor(out, STDOUT_FILENO) ? io.err : io.out;
    // Has to follow the choice of the report stream: the write renames a new file over the path,
    // after which the path need not name the file behind standard output any more.
    Status written = files::replace_file(out, join_lines(result.lines));
    if (!written.ok()) return written.error().context("write " + *a.file);
    report << "=== Export complete ===\n"
           << "DB:   " << db.string() << '\n'
           << "File: " << *a.file << '\n'
           << "  chunks:      " << result.chunks << '\n'
           << "  edges:       " << result.edges << '\n'
           << "  meta edges:  " << result.meta_edges << '\n'
           << "  redacted:    " << result.redacted << (a.options.redact ? "" : " (redaction disabled)") << '\n';
    return Status::Ok();
}

Status run_import(const ImportArgs& a, const Io& io) {
    auto content = files::read_file(*a.file);
    if (!content.ok()) return content.error().context("read " + *a.file);
    // The content is checked as a whole, so one bad byte anywhere means that no record is
    // imported.
    if (!text::is_valid_utf8(*content)) {
        return Error("stream did not contain valid UTF-8").context("read " + *a.file);
    }
    const std::filesystem::path db = db_path_or_default(a.db);
    // Comes before open_store because SQLite does not create missing directories for a database
    // file.
    QV_CHECK(ensure_parent_dir(db));
    QV_TRY(store, open_store(db));
    QV_TRY(report, import_records(store, *content, a.options));
    io.out << "=== Import complete" << (a.options.dry_run ? " (DRY RUN)" : "") << " ===\n"
           << "  imported:          " << report.imported << '\n';
    // Printed for a non-zero count, so an import that aligned nothing has one line less.
    if (report.aligned != 0) io.out << "  aligned:           " << report.aligned << '\n';
    io.out << "  skipped_duplicate: " << report.skipped_duplicate << '\n'
           << "  skipped_invalid:   " << report.skipped_invalid << '\n';
    return Status::Ok();
}

}  // namespace

CommandResult cmd_export(const Words& words, const Io& io) {
    auto parsed = parse_export_args(words);
    if (!parsed.ok()) return parsed.error();
    ExportArgs& a = *parsed;
    // A parse error wins over a missing file: `export --bogus` reports the flag, while `export
    // --since 5` gets the usage and exit code 1.
    if (!a.file) return usage_exit(kExportUsage, io);
    return run_export(a, io);
}

CommandResult cmd_import(const Words& words, const Io& io) {
    auto parsed = parse_import_args(words);
    if (!parsed.ok()) return parsed.error();
    ImportArgs& a = *parsed;
    if (!a.file) return usage_exit(kImportUsage, io);
    return run_import(a, io);
}

}  // namespace qv::cli::commands::io
