#include "corelib/store/connection_facts.h"

namespace qv::store {

namespace {
constexpr const char* kDataVersion = "PRAGMA data_version";
}  // namespace

Result<int64_t> data_version(sqlite::Connection& conn) { return conn.query_int64_cached(kDataVersion); }

}  // namespace qv::store
