// The graph prewarm thread: builds the graph of a newly opened memory in the
// background so the first recall usually finds one installed.
#pragma once

#include <chrono>
#include <memory>

namespace qv::memory {

class Memory;

// Thread name, as /proc/<pid>/task/<tid>/comm shows it.
inline constexpr const char* kPrewarmThreadName = "memory-prewarm";

// Starts the detached "memory-prewarm" thread over a file-backed memory and
// returns at once; until it ends, recalls answer without a graph (keyword
// fallback) rather than build it themselves (Memory::note_prewarm_started). The thread holds its own handle (the memory lives until it
// ends, and may be released on it), runs Memory::run_graph_prewarm (build if
// none is installed and no other build runs, then the debug event "graph
// prewarm finished" with the node count, then the store's end of warming)
// and ends; nobody joins it, but an orderly end waits for it
// (wait_for_prewarms), and the build of an ended store stops at its next
// step (store/orderly_end.h).
// Returns true when the thread started. When the system refuses a thread it
// logs the warning "graph prewarm thread failed" (fields error, server),
// runs the deferred chunk-counter raise and ends the warming inline and returns false; the first
// recall builds the graph instead.
// Started by the Python constructor over a path, the stdio server and the
// tenant pool. An in-memory memory is never prewarmed (Python's in_memory and
// the benchmarks call nothing here): this returns false and starts nothing.
bool start_prewarm(std::shared_ptr<Memory> memory);

// Waits until no prewarm thread runs (each has let go of its handle), or
// `deadline`. A build of a store that was ended (store/orderly_end.h) stops
// at its next step, so this is quick at an orderly end.
void wait_for_prewarms(std::chrono::steady_clock::time_point deadline);

}  // namespace qv::memory
