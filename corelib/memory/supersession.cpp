/*
 * Asks a language model, pair by pair, whether a newer edge replaces an older one, and retires the
 * older edge when it does. resolve_updates_pass pins the content, reads the candidate pairs, then
 * judges and retires in one loop, so each retirement is written before the next pair is judged.
 * Counts build up in a local report that reaches the caller only at the end.
 */
#include "corelib/memory/supersession.h"

#include <limits>
#include <unordered_set>

#include "corelib/llm/judges.h"
#include "corelib/memory/memory.h"
#include "corelib/store/content_guard.h"
#include "corelib/store/decisions.h"
#include "corelib/store/edges.h"
#include "corelib/util/clock.h"

namespace qv::memory::ops {

namespace {

constexpr std::string_view kResolveWork = "resolve_updates";

// Retires the old edge of a pair, naming the new one when `link` is set.
Status retire(const store::CausalStore& store, const store::SupersededPair& p, bool link) {
    if (!link) {
        QV_TRY(changed, store::invalidate_edge(store, p.old_id));
        (void)changed;
        return Status::Ok();
    }
    return store::write_guarded(store, [&](sqlite::Connection& conn) -> Status {
        QV_TRY(changed, store::retire_edge_superseded(conn, p.old_id, p.new_id, clock::now_secs()));
        (void)changed;
        return Status::Ok();
    });
}

}  // namespace

Status resolve_updates_pass(const store::CausalStore& store_given, uint64_t limit, bool dry_run,
                            SupersessionReport& report, const std::optional<llm::LlmSettings>& settings,
                            bool link_superseded_by) {
    if (!settings) return Status::Ok();
    // Before the candidates are read: they are retired by id after the model
    // answers, which may take seconds a pair.
    QV_TRY(store, store_given.pin_content(kResolveWork));
    // The query takes a signed bound, so a limit such as UINT64_MAX is capped at INT64_MAX instead
    // of turning into -1.
    const int64_t bound = limit > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                              ? std::numeric_limits<int64_t>::max()
                              : static_cast<int64_t>(limit);
    QV_TRY(pairs, store::superseded_pairs(store, bound));
    if (pairs.empty()) return Status::Ok();

    SupersessionReport run;
    std::unordered_set<int64_t> superseded_ids;
    for (const auto& p : pairs) {
        // Only a positive verdict skips the later pairs of an old edge; after a failed request or
        // a "no", its next pair is still judged.
        if (superseded_ids.count(p.old_id)) continue;
        auto verdict = block_on([&] {
            return llm::judge_supersession(*settings, p.old_decision, p.old_outcome, p.new_decision, p.new_outcome);
        });
        if (!verdict.ok()) {
            ++run.failed;
            run.last_failure = verdict.error().to_string();
            continue;
        }
        ++run.judged;
        if (!verdict->supersedes) continue;
        // Recorded in a dry run too, so that it skips the same later pairs as a real run would.
        superseded_ids.insert(p.old_id);
        if (!dry_run) {
            // An error here ends the whole pass, unlike a failed judgment, which costs only its
            // pair.
            QV_CHECK(retire(store, p, link_superseded_by));
        }
        ++run.superseded;
    }
    report = std::move(run);
    return Status::Ok();
}

}  // namespace qv::memory::ops
