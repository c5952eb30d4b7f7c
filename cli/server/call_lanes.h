// Which calls of the servers (MCP over HTTP and over stdio, the recall debug
// route) run in the long lane: those whose message is longer than
// kLongCallBytes, such as a pasted log given as a query. The work of such a
// call grows with its text (every distinct word is looked up, every stored
// text that could hold it is read), so it has workers of its own beside
// those of every other call: however many long calls are under way (up to
// the long lane's workers, then they wait for one another), a short call of
// another client never waits for a worker behind them.
#pragma once

#include <cstddef>

namespace qv::server {

// A typed question or a paragraph stays well below this; a log or a file
// pasted whole goes above.
inline constexpr size_t kLongCallBytes = 16 * 1024;

// Whether a call of `bytes` of message runs in the long lane.
inline bool is_long_call(size_t bytes) { return bytes > kLongCallBytes; }

}  // namespace qv::server
