#include "corelib/store/consolidation.h"

#include <string_view>

namespace qv::store {

namespace {

constexpr std::string_view kSelectLiveFactRows = "SELECT id, key, value, scope FROM agent_facts WHERE valid_to IS NULL";

}  // namespace

Status visit_live_fact_rows(const CausalStore& store, const std::function<Status(const sqlite::Statement&)>& visit) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(kSelectLiveFactRows));
    for (;;) {
        QV_TRY(more, stmt.step());
        if (!more) return Status::Ok();
        QV_CHECK(visit(stmt));
    }
}

}  // namespace qv::store
