#include "corelib/distill/distill.h"

#include <bit>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "corelib/llm/chat.h"
#include "corelib/llm/extractor.h"
#include "corelib/store/distilled.h"
#include "corelib/store/facts.h"
#include "corelib/util/clock.h"

namespace qv::distill {

namespace {

Result<std::vector<llm::ChatMessage>> transcript(const store::CausalStore& store, int64_t session_id,
                                                 std::vector<llm::ChatMessage> into = {}) {
    QV_TRY(turns, store::session_transcript(store, session_id));
    into.reserve(into.size() + turns.size());
    for (auto& t : turns) into.push_back(llm::ChatMessage{std::move(t.speaker), std::move(t.text)});
    return into;
}

// A key that orders floats by their total order (-0 below +0), for the
// non-NaN values that reach it.
int32_t total_order_key(float f) {
    const auto bits = std::bit_cast<int32_t>(f);
    return bits < 0 ? std::numeric_limits<int32_t>::min() - bits - 1 : bits;
}

// The best candidate at or above the threshold: the highest similarity,
// the later one on a tie; NaN never qualifies.
std::optional<std::pair<int64_t, float>> best_match(const store::SessionSimilarities& scored, float threshold) {
    std::optional<std::pair<int64_t, float>> best;
    for (size_t i = 0; i < scored.session_ids.size(); ++i) {
        const auto sim = static_cast<float>(scored.scores[i]);
        if (!(sim >= threshold)) continue;
        if (!best || total_order_key(sim) >= total_order_key(best->second))
            best = std::pair{scored.session_ids[i], sim};
    }
    return best;
}

}  // namespace

Result<DistillOutcome> distill_session(const store::CausalStore& store, const llm::LlmSettings& settings,
                                       std::string_view session_date, int64_t session_id,
                                       std::optional<std::span<const float>> embedding, float threshold) {
    DistillOutcome out;
    out.session_id = session_id;
    std::vector<llm::ChatMessage> turns;
    std::optional<std::pair<int64_t, float>> match;
    if (embedding) {
        QV_TRY(scored, store::distilled_session_similarities(store, *embedding, kMaxCandidates));
        match = best_match(scored, threshold);
        if (!match) return out;
        QV_TRY(earlier, transcript(store, match->first));
        turns = std::move(earlier);
    }
    QV_TRY(all_turns, transcript(store, session_id, std::move(turns)));
    QV_TRY(items, llm::extract_memories(settings, session_date, all_turns));
    QV_TRY(stored, store_memories(store, items));
    (void)stored;
    QV_CHECK(store::mark_session_distilled(store, session_id));
    if (match) QV_CHECK(store::mark_session_distilled(store, match->first));
    out.distilled = true;
    if (match) {
        out.matched_session = match->first;
        out.similarity = match->second;
    }
    out.memories = std::move(items);
    return out;
}

Result<size_t> store_memories(const store::CausalStore& store, const std::vector<llm::ExtractedMemory>& items) {
    for (const auto& item : items) {
        if (item.kind == llm::MemoryKind::Fact || item.kind == llm::MemoryKind::Preference) {
            QV_TRY(id, store::upsert_fact(store, llm::kind_name(item.kind), item.text, kFactScope, kFactSource,
                                          kFactConfidence));
            (void)id;
        } else {
            QV_TRY(written, store::record_distilled(store, item));
            (void)written;
        }
    }
    return items.size();
}

std::string session_date(const store::CausalStore& store, int64_t session_id, std::string_view fallback) {
    auto first = store::session_first_event_time(store, session_id);
    if (!first.ok() || !*first) return std::string(fallback);
    const std::string date = clock::date_utc(**first);
    // Times outside the years 0000-9999 have no date of this pattern.
    if (!clock::parse_date(date) || date.size() != 10) return std::string(fallback);
    return date;
}

std::string no_session_files_error(std::string_view path) {
    return fmt::format(fmt::runtime(kMsgNoSessionFiles), path);
}

std::string format_date(int64_t secs) {
    const auto t = static_cast<std::time_t>(secs);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return clock::date_utc(secs);
    return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

}  // namespace qv::distill
