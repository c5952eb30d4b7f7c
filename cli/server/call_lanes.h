// Which workers of the servers (MCP over HTTP and over stdio, the recall
// debug route) run a call. Each lane has workers of its own beside those of
// the others, so that however many calls of one lane are under way (up to
// its workers, then they wait for one another, in the order they came), a
// call of another lane never waits for a worker behind them:
// - the write lane: calls of a tool whose operation writes the memory
//   (memory::ops::Access). Such a call may wait its turn for the write lock
//   for a whole bound behind a stopped or slow holder; a search never waits
//   for it, and is answered at once however many writes wait.
// - the long lane: other calls whose message is longer than kLongCallBytes,
//   such as a pasted log given as a query. The work of such a call grows
//   with its text (every distinct word is looked up, every stored text that
//   could hold it is read).
// - every other call runs with the server's other workers.
#pragma once

#include <cstddef>

#include "cli/server/jsonrpc.h"

namespace qv::server {

// A typed question or a paragraph stays well below this; a log or a file
// pasted whole goes above.
inline constexpr size_t kLongCallBytes = 16 * 1024;

// Whether a call of `bytes` of message runs in the long lane.
inline bool is_long_call(size_t bytes) { return bytes > kLongCallBytes; }

// Whether a "tools/call" whose params are `params` runs in the write lane:
// its tool (params.name) writes the memory. False for anything else (no
// such tool, params of the wrong shape: the call is refused at once).
bool is_write_call(const jsonrpc::Json& params);

}  // namespace qv::server
