// The internal-fault exception: raised when a call aborts inside instead of
// returning. Derived from BaseException so a broad `except Exception` does
// not swallow it. Not exported by the module.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace qv::py {

// The exception type, created on first use (interpreter lock held) and kept
// for the life of the process; nullptr with an exception set when it cannot
// be created.
inline PyObject* internal_fault_type() {
    static PyObject* type = nullptr;
    if (type == nullptr) type = PyErr_NewException("quorvel.InternalFault", PyExc_BaseException, nullptr);
    return type;
}

// Sets the internal-fault exception with `message`; returns nullptr.
inline PyObject* raise_internal_fault(const char* message) {
    PyObject* type = internal_fault_type();
    if (type != nullptr) PyErr_SetString(type, message);
    return nullptr;
}

}  // namespace qv::py
