/*
 * Hands a conversation to distill_session, either straight from a session file or from the backlog
 * of sessions already logged. log_and_distill stores the turns first and then distils by id, with
 * the embedding it has just passed to the log. drain_pending_sessions reads that embedding back
 * for each pending id, so a session logged without one ends in the `eager` list. Both return at
 * the first error and undo nothing themselves.
 */
#include "corelib/distill/sessions.h"

#include <string>
#include <utility>

#include "corelib/store/distilled.h"
#include "corelib/store/vectors.h"
#include "corelib/util/clock.h"

namespace qv::distill {

namespace {

constexpr std::string_view kEmbeddingDecode = "embedding decode";

// A logged session's turn-0 embedding, decoded; nothing when it has none.
Result<std::optional<std::vector<float>>> stored_embedding(const store::CausalStore& store, int64_t session_id) {
    auto blob = store::session_embedding_blob(store, session_id);
    if (!blob.ok()) return blob.error();
    // An absent embedding is a success holding an empty optional, so callers can tell it from a
    // failed read.
    if (!*blob) return std::optional<std::vector<float>>();
    auto decoded = store::decode_vector(**blob);
    if (!decoded.ok()) return decoded.error().context(std::string(kEmbeddingDecode));
    return std::optional<std::vector<float>>(std::move(*decoded));
}

}  // namespace

std::string session_text(const cli::commands::SessionFile& session) {
    std::string out;
    // The newline goes before each turn but the first: "a" and "b" give "a\nb", and no turns give
    // the empty text.
    for (size_t i = 0; i < session.turns.size(); ++i) {
        if (i > 0) out += '\n';
        out += session.turns[i].text;
    }
    return out;
}

Result<DistillOutcome> log_and_distill(const store::CausalStore& store, const llm::LlmSettings& settings,
                                       const cli::commands::SessionFile& session, int64_t session_id,
                                       std::optional<std::span<const float>> embedding, float threshold) {
    // The clock stands in only for the stored event time; distill_session still gets the date as
    // written.
    const int64_t event_time = clock::parse_date(session.date).value_or(clock::now_secs());
    QV_CHECK(store::log_session_turns(store, session_id, session.turns, event_time, embedding));
    return distill_session(store, settings, session.date, session_id, embedding, threshold);
}

Result<BatchDrain> drain_pending_sessions(const store::CausalStore& store, const llm::LlmSettings& settings,
                                          int64_t limit, std::string_view today, float threshold) {
    QV_TRY(ids, store::pending_sessions(store, limit));
    BatchDrain drain;
    for (const int64_t id : ids) {
        // Read in place: moving the optional out of its Result makes g++ 12
        // warn, falsely, that the vector may be used uninitialized.
        const auto stored = stored_embedding(store, id);
        if (!stored.ok()) return stored.error();
        const std::optional<std::vector<float>>& embedding = *stored;
        const std::string date = session_date(store, id, today);
        // The span borrows from `stored`, which lives until the end of this pass, past the
        // distill_session call.
        std::optional<std::span<const float>> vector;
        if (embedding) vector = std::span<const float>(*embedding);
        QV_TRY(outcome, distill_session(store, settings, date, id, vector, threshold));
        // Tested before `distilled`, so a session without an embedding counts as eager whatever
        // its outcome says.
        if (!embedding) {
            drain.eager.push_back(id);
        } else if (outcome.distilled) {
            drain.recurred.push_back(std::move(outcome));
        } else {
            drain.pending.push_back(id);
        }
    }
    return drain;
}

}  // namespace qv::distill
