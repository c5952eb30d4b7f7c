/*
 * Turns a query's current row into a FactRow, giving either all four fields or an error.
 */
#include "corelib/pattern_mining/fact_row.h"

#include "corelib/store/row_util.h"

namespace qv::patterns {

Result<FactRow> read_fact_row(const sqlite::Statement& row) {
    FactRow f;
    auto read = store::rows::read_columns(row, f.id, f.key, f.value, f.scope);
    if (!read.ok()) return store::rows::query_failed(read.error());
    return f;
}

}  // namespace qv::patterns
