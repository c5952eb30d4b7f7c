#include "cli/commands/link.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>

#include "cli/commands/db_path.h"
#include "cli/commands/maintenance_options.h"
#include "cli/commands/shared.h"
#include "corelib/memory/ops/trace_cause.h"
#include "corelib/store/edges.h"
#include "corelib/util/clock.h"
#include "corelib/util/log.h"
#include "corelib/util/text.h"

namespace qv::cli::commands {

namespace {

constexpr std::string_view kUsage = "Usage: quorvel link [--db <PATH>]";
constexpr std::string_view kLogTarget = "quorvel::chain_linker";
constexpr std::string_view kBridgeTag = "chain-link:{}";
constexpr std::string_view kLinkKind = "text";
constexpr std::array<std::string_view, 6> kFailureWords = {"error", "failed", "panic", "denied", "not found", "fatal"};
constexpr size_t kMinWordBytes = 4;
constexpr double kMinBridgeConfidence = 0.3;
constexpr double kMinRuleScore = 0.4;
constexpr double kFailureFactor = 0.65;
constexpr double kOverlapFactor = 0.55;
constexpr size_t kFailureOverlap = 2;
constexpr size_t kPlainOverlap = 3;
// A pair this far apart scores at most 0.4, and 0.4 times the best factor
// stays under kMinBridgeConfidence: later rows can be left unread.
constexpr int64_t kBridgeWindowSecs = 300;

constexpr std::string_view kChainPattern = "error";
constexpr uint64_t kChainDepth = 5;
constexpr double kChainMinConfidence = 0.15;
constexpr size_t kSampleChains = 3;
constexpr size_t kSampleHops = 3;
constexpr size_t kHopTextBytes = 50;

constexpr std::string_view kNoEdges = "No edges. Run `extract` or `reasoning` first.";
constexpr std::string_view kHeader = "=== Causal Chain Linker ===\nDB: {} ({} edges before linking)\n\n";
constexpr std::string_view kReport =
    "=== Linking complete ===\n"
    "  Edges scanned:          {}\n"
    "  Temporal links found:   {}\n"
    "  Text-overlap links:     {}\n"
    "  Self-loops skipped:     {}\n"
    "  Bridge edges created:   {}\n";
constexpr std::string_view kTotalAfter = "\nTotal edges after linking: {}\n";
constexpr std::string_view kChainBanner = "\n=== Multi-hop chain check ===\n";
constexpr std::string_view kChainsFound = "Found {} chains! Sample:\n";
constexpr std::string_view kChainLine = "  Chain {}: {} hops\n";
constexpr std::string_view kHopLine = "    hop {}: {}\n";
constexpr std::string_view kNoChains =
    "No multi-hop chains found yet.\n(This is expected if the session didn't have failure→fix→test sequences.)\n";
constexpr std::string_view kBridgeFailed = "Bridge creation failed: {}";

bool is_word_char(char32_t c) {
    return c == '-' || c == '.' || c == '_' || text::is_alphabetic(c) || text::is_numeric(c);
}

double temporal_score(int64_t delta) {
    if (delta < 60) return 0.8;
    if (delta < 300) return 0.6;
    if (delta < 600) return 0.4;
    if (delta < 3600) return 0.3;
    return 0.15;
}

bool is_failure_outcome(std::string_view text) {
    const std::string lowered = text::to_lower(text);
    return std::any_of(kFailureWords.begin(), kFailureWords.end(),
                       [&](std::string_view w) { return lowered.find(w) != std::string::npos; });
}

// Words both sorted lists hold.
size_t overlap(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    size_t n = 0;
    for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end();) {
        if (*i < *j) {
            ++i;
        } else if (*j < *i) {
            ++j;
        } else {
            ++n, ++i, ++j;
        }
    }
    return n;
}

// What the pair rules read of one row, computed once per row; words are
// numbered so that a pair compares integers.
struct RowWords {
    bool failure_outcome = false;
    std::vector<uint32_t> outcome_words;
    std::vector<uint32_t> decision_words;
};

class WordNumbers {
public:
    // The sorted numbers of link_words(text).
    std::vector<uint32_t> of(std::string_view text) {
        std::vector<uint32_t> out;
        for (auto& w : link_words(text)) {
            out.push_back(numbers_.try_emplace(std::move(w), static_cast<uint32_t>(numbers_.size())).first->second);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::unordered_map<std::string, uint32_t> numbers_;
};

}  // namespace

std::vector<std::string> link_words(std::string_view input) {
    std::vector<std::string> words;
    std::string word;
    auto flush = [&] {
        if (word.size() >= kMinWordBytes) words.push_back(word);
        word.clear();
    };
    for (char32_t c : text::to_u32(text::to_lower(input))) {
        if (is_word_char(c)) {
            text::append_utf8(word, c);
        } else {
            flush();
        }
    }
    flush();
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    return words;
}

double bridge_confidence(int64_t delta, bool failure_outcome, size_t shared_words) {
    if (delta <= 0) return 0.0;
    const double score = temporal_score(delta);
    if (score < kMinRuleScore) return 0.0;
    double factor = 0.0;
    if (failure_outcome && shared_words >= kFailureOverlap) {
        factor = kFailureFactor;
    } else if (shared_words >= kPlainOverlap) {
        factor = kOverlapFactor;
    } else {
        return 0.0;
    }
    const double confidence = score * factor;
    return confidence < kMinBridgeConfidence ? 0.0 : confidence;
}

Result<LinkStats> link_edges(const store::CausalStore& store, const std::vector<store::LinkEdgeRow>& rows,
                             int64_t now) {
    LinkStats stats;
    stats.edges_scanned = rows.size();

    // Self-loops over every ordered pair: for each row, the earlier rows whose
    // outcome chunk is its decision chunk.
    std::unordered_map<std::string_view, uint64_t> earlier_outcomes;
    earlier_outcomes.reserve(rows.size());
    for (const auto& row : rows) {
        auto it = earlier_outcomes.find(row.from_id);
        if (it != earlier_outcomes.end()) stats.self_loops_skipped += it->second;
        ++earlier_outcomes[row.to_id];
    }

    WordNumbers numbers;
    std::vector<RowWords> words(rows.size());
    for (size_t k = 0; k < rows.size(); ++k) {
        words[k].failure_outcome = is_failure_outcome(rows[k].to_text);
        words[k].outcome_words = numbers.of(rows[k].to_text);
        words[k].decision_words = numbers.of(rows[k].from_text);
    }

    std::vector<store::BridgeEdge> bridges;
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& a = rows[i];
        for (size_t j = i + 1; j < rows.size(); ++j) {
            const auto& b = rows[j];
            const int64_t delta = b.event_time - a.event_time;
            if (delta >= kBridgeWindowSecs) break;
            if (a.to_id == b.from_id || delta <= 0) continue;
            ++stats.temporal_links;
            const double confidence = bridge_confidence(delta, words[i].failure_outcome,
                                                        overlap(words[i].outcome_words, words[j].decision_words));
            if (confidence > 0.0) bridges.push_back({a.to_id, b.from_id, confidence});
        }
    }
    stats.text_overlap_links = bridges.size();
    QV_TRY(created,
           store::insert_missing_bridges(store, bridges, now, fmt::format(kBridgeTag, kLinkKind), [](const Error& e) {
               log::debug(kLogTarget, fmt::format(kBridgeFailed, e.to_string()));
           }));
    stats.bridges_created = created;
    return stats;
}

CommandResult cmd_link(const Words& words, const Io& io) {
    QV_TRY(db, parse_db_only(words, kUsage));
    QV_TRY(store, open_store(db));
    QV_TRY(before, store::count_edges(store));
    io.out << fmt::format(kHeader, db.string(), before);
    if (before == 0) return Error(std::string(kNoEdges));

    QV_TRY(rows, store::link_edge_rows(store));
    QV_TRY(stats, link_edges(store, rows, clock::now_secs()));
    io.out << fmt::format(kReport, stats.edges_scanned, stats.temporal_links, stats.text_overlap_links,
                          stats.self_loops_skipped, stats.bridges_created);
    QV_TRY(after, store::count_edges(store));
    io.out << fmt::format(kTotalAfter, after);

    io.out << kChainBanner;
    QV_TRY(chains, memory::ops::query_cause_chains(store, kChainPattern, kChainDepth, kChainMinConfidence));
    if (chains.empty()) {
        io.out << kNoChains;
        return Status::Ok();
    }
    io.out << fmt::format(kChainsFound, chains.size());
    for (size_t c = 0; c < std::min(chains.size(), kSampleChains); ++c) {
        io.out << fmt::format(kChainLine, c + 1, chains[c].size());
        for (size_t h = 0; h < std::min(chains[c].size(), kSampleHops); ++h) {
            io.out << fmt::format(kHopLine, chains[c][h].hop, byte_prefix(chains[c][h].from_text, kHopTextBytes));
        }
    }
    return Status::Ok();
}

}  // namespace qv::cli::commands
