/*
 * Ties a write to the content its ids were read from, by comparing schema cookies inside the write
 * transaction itself, so no replacement can fall between check and commit. A pinned handle carries
 * the expected cookie, and begin_guarded_write makes the comparison. The wrappers build on it,
 * differing in how they commit and in whether the pin moves.
 */
#include "corelib/store/content_guard.h"

#include <fmt/format.h>

#include "corelib/store/row_util.h"

namespace qv::store {

namespace {

// The pin's check inside the write transaction just opened on `conn`.
Status check_pin(const ContentPin& pin, sqlite::Connection& conn) {
    QV_TRY(now, read_content_id(conn));
    if (!(now == pin.content())) return content_replaced(pin.what());
    return Status::Ok();
}

}  // namespace

Error content_replaced(std::string_view what) {
    return Error(ErrorKind::Replaced, fmt::format(fmt::runtime(kContentReplaced), what));
}

Result<CausalStore> CausalStore::pin_content(std::string_view what) const {
    // The copy shares the existing pin, so nested work stays bound to the content the outer work
    // first read, and `what` is ignored.
    if (content_pin_) return *this;
    QV_TRY(content, read_content_id(*this));
    CausalStore pinned = *this;
    pinned.content_pin_ = std::make_shared<ContentPin>(content, std::string(what));
    return pinned;
}

Result<sqlite::Transaction> begin_guarded_write(const CausalStore& store, sqlite::Connection& conn) {
    QV_TRY(txn, rows::begin_write(conn));
    if (const auto& pin = store.content_pin()) {
        Status same = check_pin(*pin, conn);
        if (!same.ok()) {
            (void)txn.rollback();
            return same.error();
        }
    }
    return txn;
}

Status write_guarded(const CausalStore& store, const std::function<Status(sqlite::Connection&)>& write) {
    QV_TRY(pc, store.conn());
    // No transaction is opened here: a `write` of several statements must open its own to be
    // atomic.
    if (!store.content_pin()) return write(pc.conn());
    QV_TRY(txn, begin_guarded_write(store, pc.conn()));
    QV_CHECK(write(pc.conn()));
    return txn.commit();
}

Status write_guarded_beside_graph(const CausalStore& store, const std::function<Status(sqlite::Connection&)>& write) {
    if (store.in_memory()) return write_guarded(store, write);
    QV_TRY(pc, store.conn());
    // A transaction of its own even unpinned: the witness follows only a
    // commit made holding the write lock.
    QV_TRY(txn, begin_guarded_write(store, pc.conn()));
    QV_CHECK(write(pc.conn()));
    return store.commit_beside_graph(pc.conn(), txn);
}

Status change_schema_guarded(const CausalStore& store, const std::function<Status(sqlite::Connection&)>& ddl) {
    QV_TRY(pc, store.conn());
    const auto& pin = store.content_pin();
    QV_TRY(txn, begin_guarded_write(store, pc.conn()));
    QV_CHECK(ddl(pc.conn()));
    // Still under the write lock: the new cookie is this change's alone.
    QV_TRY(changed, read_content_id(pc.conn()));
    QV_CHECK(txn.commit());
    // Moved only after the commit, since a failed one leaves the old cookie in the file. With
    // cookie 7 raised to 8, handles sharing this pin now expect 8, while work pinned separately at
    // 7 is refused.
    if (pin) pin->schema_version_.store(changed.schema_version, std::memory_order_release);
    return Status::Ok();
}

}  // namespace qv::store
