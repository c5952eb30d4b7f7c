#include "cli/commands/embed_backfill.h"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "cli/commands/db_path.h"
#include "cli/commands/maintenance_options.h"
#include "cli/commands/shared.h"
#include "corelib/embed/embed.h"
#include "corelib/maintenance/embed_backfill.h"
#include "corelib/util/http_client.h"

namespace qv::cli::commands {

namespace {

constexpr std::string_view kUsage = "Usage: quorvel embed [--db <PATH>] [--limit N] [--facts]";
constexpr std::string_view kEmbedWork = "embed";
constexpr std::string_view kFactsFlag = "--facts";

constexpr std::string_view kNotConfigured =
    "Embedding not configured. Set:\n"
    "  QUORVEL_EMBED_API   (default: QUORVEL_LLM_API)\n"
    "  QUORVEL_EMBED_KEY   (default: QUORVEL_LLM_KEY)\n"
    "  QUORVEL_EMBED_MODEL (default: text-embedding-3-small)\n"
    "  Or rebuild with --features local-embed for offline ONNX embedding.\n";
constexpr std::string_view kEmbedder = "Embedder: {} @ {}\n";
constexpr std::string_view kSummary =
    "\n=== Embed backfill complete ===\n"
    "  success: {}\n"
    "  failed:  {}\n";

// One pass: its texts and the writer of its vectors.
struct Pass {
    std::string_view none;          // nothing to embed
    std::string_view heading;       // item count
    std::string_view embed_failed;  // i, n, id, error
    std::string_view write_failed;  // i, n, id, error
    std::string_view done;          // i, n, id
    BackfillKind kind;
};

const Pass kEdgePass{
    "No valid edges missing embeddings.\n",    "Embedding {} edge(s)...\n", "  [{}/{}] edge {} embed failed: {}\n",
    "  [{}/{}] edge {} DB write failed: {}\n", "  [{}/{}] edge {} ✓\n",     BackfillKind::Edges};
const Pass kFactPass{
    "No valid facts missing embeddings.\n",    "\nEmbedding {} fact(s)...\n", "  [{}/{}] fact {} embed failed: {}\n",
    "  [{}/{}] fact {} DB write failed: {}\n", "  [{}/{}] fact {} ✓\n",       BackfillKind::Facts};

struct Options {
    std::filesystem::path db;
    std::optional<uint64_t> limit;  // none: every item
    bool facts = false;
};

Result<Options> parse_options(const Words& words) {
    QV_TRY(read, parse_db_limit_options(words, kUsage, kFactsFlag));
    Options opts{read.db, std::nullopt, read.switched};
    if (read.limit && *read.limit != 0) opts.limit = read.limit;
    return opts;
}

struct Tally {
    uint64_t success = 0;
    uint64_t failed = 0;
};

// Embeds and stores each item in order, one line per item. Error: a
// replaced content's, which ends the backfill.
Status run_pass(const Pass& pass, const store::CausalStore& store, const embed::Embedder& embedder,
                const std::vector<store::EmbeddingCandidate>& items, Tally& tally, std::ostream& out) {
    if (items.empty()) {
        out << pass.none;
        return Status::Ok();
    }
    const size_t total = items.size();
    out << fmt::format(fmt::runtime(pass.heading), total);
    for (size_t k = 0; k < total; ++k) {
        const auto& item = items[k];
        QV_TRY(step, backfill_item(store, pass.kind, embedder, item));
        if (step.failed != BackfillStep::Failed::None) {
            ++tally.failed;
            const auto line = step.failed == BackfillStep::Failed::Embed ? pass.embed_failed : pass.write_failed;
            out << fmt::format(fmt::runtime(line), k + 1, total, item.id, step.error);
            continue;
        }
        ++tally.success;
        out << fmt::format(fmt::runtime(pass.done), k + 1, total, item.id);
    }
    return Status::Ok();
}

}  // namespace

CommandResult cmd_embed(const Words& words, const Io& io) {
    QV_TRY(opts, parse_options(words));
    auto settings = embed::settings();
    if (!settings) {
        io.err << kNotConfigured;
        return CommandResult::exit_code(1);
    }
    io.out << fmt::format(kEmbedder, settings->model, http::redact_url(settings->api));
    const embed::Embedder embedder = embed::build_http_client(std::move(*settings));
    QV_CHECK(ensure_parent_dir(opts.db));
    QV_TRY(store, open_store(opts.db, kEmbedWork));

    Tally tally;
    QV_TRY(edges, items_without_embedding(store, BackfillKind::Edges, opts.limit));
    QV_CHECK(run_pass(kEdgePass, store, embedder, edges, tally, io.out));
    if (opts.facts) {
        QV_TRY(facts, items_without_embedding(store, BackfillKind::Facts, opts.limit));
        QV_CHECK(run_pass(kFactPass, store, embedder, facts, tally, io.out));
    }
    io.out << fmt::format(kSummary, tally.success, tally.failed);
    return Status::Ok();
}

}  // namespace qv::cli::commands
