// The recall debugging routes: GET /debug/recall runs one unified recall on
// the server-wide Memory and shows how it was found; GET /debug/recalls lists
// the newest recall_audit rows of the main database. Both work on the worker
// pool and always answer 200 with a JSON object (a failure as {"error": ...}).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "cli/server/http/message.h"
#include "corelib/store/store.h"

namespace qv::memory {
class Memory;
}

// Namespace commands::misc: the name this command's parts are known by,
// kept though the folder now says what it holds.
namespace qv::cli::commands::misc {

inline constexpr uint64_t kDebugRecallDefaultTopk = 10;
inline constexpr uint64_t kDebugRecallMaxTopk = 50;
inline constexpr int64_t kRecentRecallsLimit = 100;

// The topk parameter: "+"? digits only, within 64 bits, else the default
// 10 (absent, empty, "-1", " 7", 25 digits...); then 0 gives 1 and more than
// 50 gives 50.
uint64_t parse_topk(const std::optional<std::string_view>& value);

// GET /debug/recall?query=...&topk=...: the query string in the form
// encoding (query absent = the empty text); the answer of
// memory::ops::recall_debug_answer.
server::http::Handler debug_recall_handler(std::shared_ptr<memory::Memory> memory);

// GET /debug/recalls: {"recalls":[row objects, highest id first]} of at most
// kRecentRecallsLimit rows, or {"error": the read's error and its causes}.
server::http::Handler debug_recalls_handler(store::CausalStore store);

}  // namespace qv::cli::commands::misc
