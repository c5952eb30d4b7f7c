#include "corelib/distill/record.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_set>

#include "corelib/distill/distill.h"
#include "corelib/store/distilled.h"
#include "corelib/store/fact_search.h"
#include "corelib/store/facts.h"
#include "corelib/tokens/tokenizer.h"
#include "corelib/util/text.h"

namespace qv::cli::commands {

namespace {

// Keyword matches a supersedes text is checked against.
constexpr uint64_t kSupersedeCandidates = 10;
// A retired fact shares at least this many tokens with the supersedes text...
constexpr size_t kMinSharedTokens = 2;
// ... and at least this share of the smaller token set.
constexpr double kMinOverlap = 0.5;

constexpr std::string_view kFactFailed = "⚠️ record_fact failed ({}): {}\n";
constexpr std::string_view kDistilledFailed = "⚠️ record_distilled failed ({}): {}\n";

std::vector<std::string> distinct_tokens(std::string_view text) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (auto& t : patterns::tokenizer::tokenize(text, false)) {
        if (seen.insert(t).second) out.push_back(std::move(t));
    }
    return out;
}

// A failure that ends the run: the content was replaced.
bool ends_run(const Error& e) { return e.kind == ErrorKind::Replaced; }

// Retires the older facts of `key` that `supersedes` names; the number
// retired, or 0 when the search or a retirement fails. Error: kContentReplaced.
Result<uint64_t> retire_superseded(const store::CausalStore& store, std::string_view key, int64_t written_id,
                                   const std::string& supersedes) {
    const auto wanted = distinct_tokens(supersedes);
    if (wanted.size() < kMinSharedTokens) return uint64_t{0};
    auto found = store::search_facts_bm25(store, supersedes, distill::kFactScope, kSupersedeCandidates);
    if (!found.ok()) return uint64_t{0};
    uint64_t retired = 0;
    for (const auto& fact : *found) {
        if (fact.key != key || fact.id == written_id) continue;
        if (store::is_cancellation(fact.value)) continue;
        const auto tokens = distinct_tokens(fact.value);
        if (store::shared_token_count(wanted, tokens) < kMinSharedTokens) continue;
        if (store::token_overlap(wanted, tokens) < kMinOverlap) continue;
        auto changed = store::invalidate_fact(store, fact.id);
        if (!changed.ok() && ends_run(changed.error())) return changed.error();
        if (!changed.ok()) return uint64_t{0};
        if (*changed) ++retired;
    }
    return retired;
}

// Error: kContentReplaced; any other failure is silent.
Status embed_fact(const store::CausalStore& store, const embed::Embedder& embedder, std::string_view key, int64_t id,
                  std::string_view text) {
    std::string spaced_key(key);
    std::replace(spaced_key.begin(), spaced_key.end(), '_', ' ');
    auto vector = embed::embed_text_client(embedder, fmt::format("{} {}", spaced_key, text));
    if (!vector.ok()) return Status::Ok();
    Status stored = store::upsert_fact_embedding(store, id, embedder.settings.model, *vector);
    if (!stored.ok() && ends_run(stored.error())) return stored;
    return Status::Ok();
}

}  // namespace

DistillCounts& DistillCounts::operator+=(const DistillCounts& other) {
    facts += other.facts;
    episodes += other.episodes;
    retired += other.retired;
    return *this;
}

Result<DistillCounts> record_distilled(const store::CausalStore& store, const std::vector<llm::ExtractedMemory>& items,
                                       const std::optional<embed::Embedder>& embedder, std::ostream& err) {
    DistillCounts counts;
    for (const auto& item : items) {
        if (item.kind != llm::MemoryKind::Fact && item.kind != llm::MemoryKind::Preference) {
            auto stored = store::record_distilled(store, item);
            if (stored.ok()) {
                ++counts.episodes;
            } else if (ends_run(stored.error())) {
                return stored.error();
            } else {
                err << fmt::format(kDistilledFailed, item.text, stored.error().to_string());
            }
            continue;
        }
        const std::string_view key = llm::kind_name(item.kind);
        auto id = store::upsert_fact(store, key, item.text, distill::kFactScope, distill::kFactSource,
                                     distill::kFactConfidence);
        if (!id.ok() && ends_run(id.error())) return id.error();
        if (!id.ok()) {
            err << fmt::format(kFactFailed, item.text, id.error().to_string());
            continue;
        }
        ++counts.facts;
        if (item.supersedes) {
            QV_TRY(retired, retire_superseded(store, key, *id, *item.supersedes));
            counts.retired += retired;
        }
        if (embedder) QV_CHECK(embed_fact(store, *embedder, key, *id, item.text));
    }
    return counts;
}

}  // namespace qv::cli::commands
