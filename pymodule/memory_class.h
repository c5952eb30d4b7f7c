// The class `Quorvel`: one shared Memory per instance, a constructor over a
// database path, static `in_memory`, and the seventeen operations as methods.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace qv::py {

inline constexpr const char* kClassName = "Quorvel";

// The type object (a borrowed reference), created on first call and kept for
// the life of the process. On failure: nullptr with RuntimeError "An error
// occurred while initializing class Quorvel" set, the cause attached.
// Interpreter lock held.
PyObject* quorvel_type();

}  // namespace qv::py
