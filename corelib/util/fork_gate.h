// Keeps the process usable after a fork() at any moment.
//
// fork() copies only the thread that calls it: a lock another thread held at
// that instant stays held in the child, and the child's first use of it
// waits for ever. So every call into the module (an operation, opening or
// releasing a memory) and every work unit of the module's own threads holds
// the process's fork gate, shared (Hold). A fork closes the gate in
// pthread_atfork's prepare handler: new holders wait, and the fork waits
// until the holders in flight have left, so no thread of the module is
// inside SQLite or holds one of the module's locks when the process is
// copied. The hooks added with add_hooks then take the process-wide locks
// that code outside the gate may hold too (SQLite's own, the logger's), in
// the order they were added; parent and child let go of them in the reverse
// order and open the gate again.
//
// A fork thus waits for the calls in flight to finish, however long they
// take (a model request waits for its reply or its timeout). Waiting less
// and forking anyway would copy locks held.
//
// In the child the generation moves on: what was made before the fork
// (generation() noted at its making differs from generation() now) is
// inherited, and is never used or closed there (inherited()).
//
// Rules for holders:
// - Take the hold where the call enters the module, with none of the
//   module's locks held (taking it may wait for a fork), and give it up
//   before waiting for anything a forking thread may hold (the Python
//   interpreter lock).
// - Threads a call starts and joins before it returns take no hold of their
//   own: the call's covers them.
// - A holder that waits for one of the module's threads to end lets go for
//   the wait (Release): that thread may be waiting to enter.
#pragma once

#include <atomic>
#include <cstdint>

namespace qv::fork {

// Holds the gate, shared, for its scope. Nests: only a thread's outermost
// hold enters, waiting while a fork runs.
class Hold {
public:
    Hold();
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
};

// Lets go of the calling thread's hold, if it has one, for its scope, and
// takes it back at the end (waiting while a fork runs).
class Release {
public:
    Release();
    ~Release();
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;

private:
    int depth_;
};

namespace detail {
extern std::atomic<uint64_t> g_generation;  // generation()
}

// 0 in the process that loaded the module; one more in each forked child.
inline uint64_t generation() { return detail::g_generation.load(std::memory_order_relaxed); }
// True when something made in generation `born` is inherited from a parent.
inline bool inherited(uint64_t born) { return born != generation(); }

// Run by a fork with the gate closed: `prepare` in the forking thread before
// the copy, `parent` after it in the parent, `child` in the child (once its
// generation has moved). Hooks run in the order added and are undone in the
// reverse order; their locks are leaves, taken with nothing of the module
// held.
struct Hooks {
    void (*prepare)();
    void (*parent)();
    void (*child)();
};
// Adds hooks for every later fork (at most a few per process; never waits
// for a fork in progress).
void add_hooks(const Hooks& hooks);

}  // namespace qv::fork
