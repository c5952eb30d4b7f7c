#include "tests/cpp/support/write_lock_scans.h"

#include <sqlite3.h>

#include <atomic>
#include <mutex>

namespace qv::testing {
namespace {

// Process-wide and never destroyed: traced connections outlive every watch.
struct Watch {
    std::atomic<bool> armed{false};
    std::mutex mu;
    int max_steps = 0;
    std::vector<std::string> statements;
};
Watch& watch() {
    static auto* w = new Watch();
    return *w;
}

int on_profile(unsigned /*type*/, void* /*ctx*/, void* p, void* /*ns*/) {
    auto* stmt = static_cast<sqlite3_stmt*>(p);
    // Reset with each read: a cached statement's count covers one run.
    const int steps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
    auto& w = watch();
    if (!w.armed.load()) return 0;
    std::lock_guard lock(w.mu);
    if (steps <= w.max_steps) return 0;
    if (sqlite3_txn_state(sqlite3_db_handle(stmt), "main") != SQLITE_TXN_WRITE) return 0;
    const char* sql = sqlite3_sql(stmt);
    w.statements.emplace_back(sql != nullptr ? sql : "?");
    return 0;
}

int trace_connection(sqlite3* db, const char** /*err*/, const struct sqlite3_api_routines* /*api*/) {
    sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, on_profile, nullptr);
    return SQLITE_OK;
}

}  // namespace

void trace_new_connections() {
    static const int registered = sqlite3_auto_extension(reinterpret_cast<void (*)()>(trace_connection));
    (void)registered;
}

WriteLockScans::WriteLockScans(int max_steps) {
    auto& w = watch();
    std::lock_guard lock(w.mu);
    w.max_steps = max_steps;
    w.statements.clear();
    w.armed = true;
}

WriteLockScans::~WriteLockScans() {
    auto& w = watch();
    std::lock_guard lock(w.mu);
    w.armed = false;
}

std::vector<std::string> WriteLockScans::statements() const {
    auto& w = watch();
    std::lock_guard lock(w.mu);
    return w.statements;
}

}  // namespace qv::testing
