// Work that reads rows and later writes by their ids, in statements and
// transactions of their own (a consolidation stage, a maintenance command,
// a distill run, an import in batches), must not land on a content that a
// checkout or `sleep --restore` put in the file meanwhile: such a write would
// retire, flag or re-weigh whatever rows of the new content carry those ids,
// or add rows that name chunks it does not have.
//
// The replacement goes into the live file through SQLite's online backup
// (replace_content), which on finishing raises the file's schema cookie (PRAGMA
// schema_version) to one above what it was, whatever the copy held. Nothing
// else changes the cookie once a store is open (the schema ladder runs at
// open), except the first `refute --store` of a file, which adds two columns;
// the cookie never goes back. So the work takes the cookie before its first
// read (CausalStore::pin_content: a ContentPin on a copy of the store
// handle), and every
// write transaction it opens (begin_guarded_write, write_guarded) checks,
// holding the write lock, that the cookie is still that one; otherwise it
// writes nothing and fails with kContentReplaced (ErrorKind::Replaced), and
// the work stops there. What it committed before stays, on the content that
// was replaced. A handle without a pin writes as it always did.
//
// Queued edge-access counts (CausalStore::queue_access) and co-occurrence
// pairs (store/cooccurrence.h) carry the content they were read from in the
// same way and are dropped when it moved.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "corelib/sqlite/sqlite.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::store {

// The refusal of a guarded write once the content moved; {} names the work
// ("sleep", "link", ...).
inline constexpr std::string_view kContentReplaced =
    "the database was replaced (checkout or restore) while {} ran; nothing more was written";

// The refusal for the work `what` (kind ErrorKind::Replaced).
Error content_replaced(std::string_view what);

// The content one piece of work read from, shared by the copies of its
// store handle. Thread-safe.
class ContentPin {
public:
    ContentPin(ContentId content, std::string what) : schema_version_(content.schema_version), what_(std::move(what)) {}

    ContentId content() const { return ContentId{schema_version_.load(std::memory_order_acquire)}; }
    // The work's name in the refusal.
    const std::string& what() const { return what_; }

private:
    friend Status change_schema_guarded(const CausalStore&, const std::function<Status(sqlite::Connection&)>&);
    std::atomic<int64_t> schema_version_;
    const std::string what_;
};

// Opens the write transaction of one of `store`'s writers on `conn` (a
// checkout of `store`): BEGIN IMMEDIATE, or a savepoint inside a transaction
// the caller has open. When `store` is pinned, checks the file still holds
// the pinned content: inside the caller's read transaction that is the
// content it reads (which SQLite then lets it write only while no other
// commit came after its snapshot). Error: the begin's; kContentReplaced
// when the content moved (the transaction rolled back, nothing written).
Result<sqlite::Transaction> begin_guarded_write(const CausalStore& store, sqlite::Connection& conn);

// Runs `write` on a checkout of `store`. Pinned: inside one transaction
// from begin_guarded_write, committed when `write` succeeds and rolled back
// when it fails. Not pinned: as `write` does on its own. Returns `write`'s
// error, the checkout's, the begin's or the commit's.
Status write_guarded(const CausalStore& store, const std::function<Status(sqlite::Connection&)>& write);

// write_guarded for a write that changes no row a graph is built from
// (embeddings, predictions): while the store's witness is in use, in one
// transaction of its own from begin_guarded_write, committed through the
// witness as such (CausalStore::commit_beside_graph), so the graph copies
// held against it stay. Errors: as write_guarded.
Status write_guarded_beside_graph(const CausalStore& store, const std::function<Status(sqlite::Connection&)>& write);

// Runs `ddl`, a schema change of the work's own (the refutation columns),
// in one guarded write transaction, and moves the pin, when there is one, to
// the cookie the change leaves: the work's later writes land, those of other
// pinned work on the file are refused. Error: as write_guarded.
Status change_schema_guarded(const CausalStore& store, const std::function<Status(sqlite::Connection&)>& ddl);

}  // namespace qv::store
