/*
 * Turns the command's words into a WikiArgs, then reads the edges and facts of the chosen store
 * and hands them to the HTML or the Obsidian writer. Parsing finishes before the store is opened,
 * so a bad flag touches no database. The format name is checked only when a writer is chosen,
 * after the store has been read.
 */
#include "cli/commands/wiki.h"

#include <optional>

#include <fmt/format.h>

#include "cli/commands/db_path.h"
#include "cli/commands/shared.h"
#include "corelib/util/database_files.h"

namespace qv::cli::commands {

namespace {

constexpr std::string_view kDefaultOut = "quorvel-wiki";
constexpr std::string_view kFormatHtml = "html";
constexpr std::string_view kFormatObsidian = "obsidian";

struct WikiArgs {
    std::string out = std::string(kDefaultOut);
    std::string format = std::string(kFormatHtml);
    // Unset means no --db was given, which is kept apart from an empty path.
    std::optional<std::string> db;
};

// Pairs from the first word: an option word and its value (the empty text,
// or "html" for --format, when nothing follows). The last occurrence wins.
Result<WikiArgs> parse_wiki_args(const std::vector<std::string>& args) {
    WikiArgs a;
    // The step is two whatever the words are, so a value is never examined as an option: in "--out
    // --format obsidian" the directory becomes "--format", and "obsidian" is then refused as an
    // unknown flag.
    for (size_t i = 0; i < args.size(); i += 2) {
        // A copy of the index: comparing it with i afterwards tells whether a value was consumed,
        // and the loop's own stepping stays untouched.
        size_t at = i;
        QV_TRY(is_db, read_db_option(args, at, a.db, {}, MissingDbPath::Ignore));
        if (is_db) {
            if (at == i) a.db = std::string();  // a last "--db" names the empty path
            continue;
        }
        const std::string& word = args[i];
        const bool has_value = i + 1 < args.size();
        if (word == "--out") {
            a.out = has_value ? args[i + 1] : std::string();
        } else if (word == "--format") {
            a.format = has_value ? args[i + 1] : std::string(kFormatHtml);
        } else {
            return Error(fmt::format("unknown flag {}", word));
        }
    }
    return a;
}

// The command once its words are read.
Status run_wiki(const WikiArgs& a, const Io& io) {
    const std::filesystem::path db = db_path_or_default(a.db);
    QV_TRY(store, open_or_create_store(db));
    QV_TRY(content, read_wiki_content(store));
    const auto& [edges, facts] = content;
    io.out << fmt::format("Exporting {} edges + {} facts as {} to {}\n", edges.size(), facts.size(), a.format, a.out);
    const std::filesystem::path out(a.out);
    const files::DatabaseFiles own(db);
    // The comparison is exact, so "HTML" falls through to the error.
    if (a.format == kFormatHtml) {
        QV_CHECK(write_html_graph(out, edges, facts, own, io.out));
    } else if (a.format == kFormatObsidian) {
        QV_CHECK(write_obsidian_vault(out, edges, facts, own, io.out));
    } else {
        return Error(fmt::format("unknown format {}; expected obsidian|html", a.format));
    }
    // Reached only if the writer succeeded, as QV_CHECK returns its error first.
    io.out << fmt::format("Done. Output: {}\n", a.out);
    return Status::Ok();
}

}  // namespace

CommandResult cmd_wiki(const Words& words, const Io& io) {
    auto args = parse_wiki_args(words);
    if (!args.ok()) return args.error();
    return run_wiki(*args, io);
}

}  // namespace qv::cli::commands
