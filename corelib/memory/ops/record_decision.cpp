// record_decision: one causal edge written atomically, then a best-effort
// tail (live patch, prediction resolution, edge embedding and
// the contradiction pass) whose failures never change the reply.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "corelib/embed/embed.h"
#include "corelib/llm/judges.h"
#include "corelib/llm/settings.h"
#include "corelib/memory/graph_patches.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/store/content_guard.h"
#include "corelib/store/decisions.h"
#include "corelib/store/edges.h"
#include "corelib/store/predictions.h"
#include "corelib/store/vectors.h"
#include "corelib/util/clock.h"
#include "corelib/util/numbers.h"

namespace qv::memory::ops {
namespace {

constexpr std::string_view kRecorded = "✅ Recorded: [{}] {} →({})→ {} (confidence: {}, id: {}){}{}";
constexpr std::string_view kFailedToRecord = "❌ Failed to record: {}";
constexpr std::string_view kResolvedLine =
    "\n📐 Resolved {} pending prediction(s) about this decision — see prediction_report.";
constexpr std::string_view kInfluencedBy = "\n🔗 Influenced by: {}";
constexpr std::string_view kInfluencedNone = "\n🔗 Influenced by: none recorded";
constexpr std::string_view kSkippedIds = " (skipped unknown id(s): {})";

constexpr size_t kShownChars = 60;
// Only the presence of this variable is tested, so even a value of 0 turns the model's judgement
// off.
constexpr const char* kNoLlmPolarityVar = "QUORVEL_NO_LLM_POLARITY";
constexpr std::string_view kEmbeddingModel = "shared";
// Cosine at or above which a negative lesson of another decision describes
// the same situation as the new edge.
constexpr double kContradictionCosine = 0.85;

// The starting confidence of an edge and the name stored as its discovered_by.
struct Confidence {
    double value;
    std::string source;
};

// An absent source is recorded as llm_inferred at 0.6. A source not listed here keeps its own name
// but gets the same 0.6, so a new source needs a line here only if it should weigh differently.
Confidence base_confidence(const std::optional<std::string>& source) {
    if (!source) return {0.6, "llm_inferred"};
    if (*source == "rule") return {0.7, *source};
    if (*source == "user_feedback") return {0.95, *source};
    if (*source == "temporal") return {0.4, *source};
    return {0.6, *source};
}

// Asks the model about decision and outcome together. When that is switched off, not configured or
// fails, signal words in the outcome alone decide, so an answer comes back either way.
std::string judge_polarity(const std::string& decision, const std::string& outcome) {
    if (std::getenv(kNoLlmPolarityVar) == nullptr) {
        if (auto settings = llm::LlmSettings::load()) {
            auto judged = block_on([&] { return llm::judge_polarity(*settings, decision, outcome); });
            if (judged.ok()) return *judged;
        }
    }
    return std::string(store::signal_word_polarity(outcome));
}

// 1 when the outcome bears the verdict out, 0 when it refutes it, NULL
// (nullopt) when it cannot tell.
std::optional<int64_t> prediction_correct(const std::string& verdict, bool took_a, const std::string& polarity) {
    if (verdict == "no_difference" || (polarity != "positive" && polarity != "negative")) return std::nullopt;
    // Any verdict other than no_difference and prefer_a is read as preferring b. With prefer_a and
    // option b taken, preferred_taken is false: a positive outcome then gives 0 and a negative one
    // gives 1.
    const bool preferred_taken = (verdict == "prefer_a") == took_a;
    return (preferred_taken == (polarity == "positive")) ? 1 : 0;
}

// Resolves the open predictions naming the decision; the number resolved,
// 0 after any failure.
int64_t resolve_predictions(const store::CausalStore& store, const std::string& decision, const std::string& polarity) {
    {
        // A cheap look first, so that a decision no prediction names never starts a write. The
        // inner block gives the connection back before the write below begins.
        auto pc = store.conn();
        if (!pc.ok()) return 0;
        auto open = store::open_predictions_naming(**pc, decision);
        if (!open.ok() || open->empty()) return 0;
    }
    const int64_t now = clock::now_secs();
    int64_t resolved = 0;
    // Predictions are no graph rows: the shared graph stays.
    const Status done = store::write_guarded_beside_graph(store, [&](sqlite::Connection& conn) -> Status {
        // Read again inside the write, since the open predictions may have changed after the first
        // look; only this second list is resolved and counted.
        QV_TRY(open, store::open_predictions_naming(conn, decision));
        for (const auto& p : open) {
            // A prediction counts as option a when its first option equals the decision text
            // exactly, otherwise as option b.
            const bool took_a = p.option_a == decision;
            QV_CHECK(store::resolve_prediction(conn, p.id, now, took_a ? "a" : "b", polarity,
                                               prediction_correct(p.verdict, took_a, polarity)));
        }
        resolved = static_cast<int64_t>(open.size());
        return Status::Ok();
    });
    // The count was set inside the callback, before the write was known to have gone through, so
    // it is reported only when the whole write succeeded.
    return done.ok() ? resolved : 0;
}

// Retires live negative edges of other decisions that embed at cosine >= 0.85
// to the new positive edge: valid_to now, superseded_by the new edge, in one
// write `follow` is told of. Returns those retired, with what stays live
// around each; none after a failure.
std::vector<store::RetiredEdge> retire_contradicted(const store::CausalStore& store, const std::string& decision,
                                                    bool new_is_positive, int64_t new_edge_id,
                                                    const std::vector<float>& vector,
                                                    const store::GraphChangeFollower& follow) {
    // Ids are collected first and the reading connection is released at the end of the block,
    // before the retiring write starts.
    std::vector<int64_t> ids;
    {
        auto pc = store.conn();
        if (!pc.ok()) return {};
        auto candidates = store::live_embedded_edges_of_other_decisions(**pc, decision);
        if (!candidates.ok()) return {};
        for (auto& c : *candidates) {
            auto other = store::decode_vector(c.vector);
            // Cosine needs vectors of equal length; an undecodable one, or one of another
            // dimension, is passed over rather than ending the pass.
            if (!other.ok() || vector.empty() || other->size() != vector.size()) continue;
            if (store::cosine_similarity(vector, *other) < kContradictionCosine) continue;
            // The class is worked out from the stored polarity together with the outcome text, not
            // from the polarity alone.
            if (store::edge_outcome_class(c.outcome_polarity, c.outcome) != store::OutcomeSignal::Negative) continue;
            // Only a positive edge may supersede a negative lesson; for a negative or undecided
            // one `ids` stays empty and no edge is selected.
            if (!new_is_positive) continue;
            ids.push_back(c.id);
        }
    }
    auto retired = store::retire_edges_superseded(store, ids, new_edge_id, clock::now_secs(), follow);
    if (!retired.ok()) return {};
    return std::move(retired).value();
}

// Formats 3 and 7 as "#3, #7"; an empty list gives an empty string.
std::string id_list(const std::vector<int64_t>& ids) {
    std::string out;
    for (int64_t id : ids) {
        if (!out.empty()) out += ", ";
        out += fmt::format("#{}", id);
    }
    return out;
}

// Reports what became of the ids the caller named, and adds nothing when none were named.
// Requested 5, 9, 9 with only 5 kept gives "Influenced by: #5 (skipped unknown id(s): #9)".
std::string influence_line(const std::optional<std::vector<int64_t>>& requested, const std::vector<int64_t>& kept) {
    if (!requested || requested->empty()) return {};
    std::string line = kept.empty() ? std::string(kInfluencedNone) : fmt::format(kInfluencedBy, id_list(kept));
    const std::unordered_set<int64_t> kept_set(kept.begin(), kept.end());
    std::unordered_set<int64_t> seen;
    std::vector<int64_t> skipped;
    for (int64_t id : *requested) {
        // `seen` lists a repeated unknown id once, while walking `requested` rather than a set
        // keeps the caller's order.
        if (!kept_set.count(id) && seen.insert(id).second) skipped.push_back(id);
    }
    if (!skipped.empty()) line += fmt::format(kSkippedIds, id_list(skipped));
    return line;
}

// Settles the polarity, writes the edge, then runs the follow-up steps with the id and row that
// the write returned. Only the write itself returns a failure text here; error results from the
// later steps are dropped, because the edge is already stored.
std::string record(memory::Memory& mem, const std::string& decision, const std::string& outcome,
                   const std::string& relation, const std::string& task_tag,
                   const std::optional<std::string>& confidence_source, const std::optional<std::string>& context,
                   const std::optional<std::vector<int64_t>>& influenced_by) {
    const auto& store = mem.store();
    const Confidence confidence = base_confidence(confidence_source);
    // Judged before the write because the polarity is part of the record, and reused afterwards
    // for the predictions and the contradiction pass.
    const std::string polarity = judge_polarity(decision, outcome);

    store::DecisionRecord rec;
    rec.decision = decision;
    rec.outcome = outcome;
    rec.relation = relation;
    rec.task_tag = task_tag;
    rec.confidence = confidence.value;
    rec.discovered_by = confidence.source;
    rec.outcome_polarity = polarity;
    rec.context = context;
    rec.influenced_by = influenced_by;
    auto written = store::record_decision_now(store, std::move(rec), mem.graph_follower());
    if (!written.ok()) return fmt::format(kFailedToRecord, written.error().to_string());
    const int64_t edge_id = written->edge_id;

    // Patched in from the row the store returned, not from `rec`, which was moved into the call
    // and must not be read again.
    hippocampus::add_causal_edge(mem, written->edge);
    // The ids the store kept, which can be fewer than the caller asked for; influence_line reports
    // the difference.
    const std::vector<int64_t> kept = written->edge.influenced_by.value_or(std::vector<int64_t>());
    // The write retired this decision's earlier negative outcomes; switch
    // them off in the live graph as the contradiction pass does.
    for (const auto& retired : written->retired_edges) {
        hippocampus::deactivate_causal_edge(mem, retired.from_id, retired.to_id, retired.relation, retired.around);
    }

    const int64_t resolved = resolve_predictions(store, decision, polarity);
    const std::string resolution = resolved > 0 ? fmt::format(kResolvedLine, resolved) : std::string();

    // Decision and outcome are embedded as one text, so the later cosine compares whole
    // situations. Without a vector the contradiction pass is skipped as well.
    auto embedded = block_on([&] { return embed::embed_text(decision + " " + outcome); });
    if (embedded.ok() && embedded->has_value()) {
        const auto& vector = **embedded;
        (void)store::upsert_edge_embedding(store, edge_id, kEmbeddingModel, vector);
        // These edges belong to other decisions, unlike those retired by the write above. The
        // store retires them first, and the live graph is then patched from what it reports.
        for (const auto& r :
             retire_contradicted(store, decision, polarity == "positive", edge_id, vector, mem.graph_follower())) {
            hippocampus::deactivate_causal_edge(mem, r.from_id, r.to_id, r.relation, r.around);
        }
    }

    return fmt::format(kRecorded, task_tag, truncate_chars(decision, kShownChars), relation,
                       truncate_chars(outcome, kShownChars), num::fixed(confidence.value, 2), edge_id, resolution,
                       influence_line(influenced_by, kept));
}

}  // namespace

std::string record_decision(const MemoryPtr& m, const RecordDecisionParams& args) {
    std::string text;
    // A std::exception thrown on the way becomes the same failure text as an error result, so
    // callers have a single form to handle.
    try {
        text = record(*m, args.decision, args.outcome, args.relation, args.task_tag, args.confidence_source,
                      args.context, args.influenced_by);
    } catch (const std::exception& e) {
        text = fmt::format(kFailedToRecord, e.what());
    }
    m->add_pending_writes(1);
    return text;
}

}  // namespace qv::memory::ops
