// The orderly ends of the front ends: what store/orderly_end.h describes,
// with the memory's own background work (the graph prewarm) stopped too.
#pragma once

#include <memory>

namespace qv::memory {

class Memory;

// Lets go of a front end's handle on `memory` at an orderly end (a Python
// object released): its store is ended (a prewarm still building its graph
// stops, and so do the reads beside), the handle goes (the last one writes
// the pending co-occurrence pairs, or queues them), the side writes still
// queued are waited for until the ending deadline and what is left is then
// dropped with its warning, and, within the same time, every connection of
// the store closes: the last one folds the log into the file and removes
// the working files. Call it holding no lock and no other copy of the store.
void release_at_end(std::shared_ptr<Memory> memory);

// The orderly end of the process (the end of a command, and so of a
// server, the interpreter's exit): every store counts as ended for the
// call; waits, until the ending deadline, for the prewarm threads, then the
// side writers (what they have not written by then is dropped with its
// warning), then the reads beside, each of which lets go of what it held:
// the stores their front ends let go of close.
void end_process();

}  // namespace qv::memory
