/*
 * Copies an extracted pair field by field into a store decision record and records it, passing on
 * a store error and dropping whatever value a successful write returns.
 */
#include "corelib/extractors/decision_writer.h"

#include "corelib/store/decisions.h"

namespace qv::extractors {

Status write_extracted_pair(const store::CausalStore& store, const ExtractedPair& pair) {
    store::DecisionRecord rec;
    rec.decision = pair.decision;
    rec.outcome = pair.outcome;
    rec.relation = pair.relation;
    rec.task_tag = pair.task_tag;
    rec.confidence = pair.confidence;
    rec.discovered_by = pair.discovered_by;
    rec.event_time = pair.event_time;
    QV_TRY(written, store::record_decision_full(store, rec));
    (void)written;
    return Status::Ok();
}

}  // namespace qv::extractors
