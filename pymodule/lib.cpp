// The quorvel extension module (CPython limited API, abi3).
//
// Layout: the console-script entry `_main`, then the module body and init
// function. The class lives in memory_class.cpp, argument conversion in
// args.cpp. Nothing here holds memory logic.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli/lib.h"
#include "corelib/memory/orderly_end.h"
#include "pymodule/args.h"
#include "pymodule/fault.h"
#include "pymodule/memory_class.h"

namespace {

using qv::py::conversion_error;
using qv::py::raise_internal_fault;
using qv::py::utf8_of;

constexpr const char* kModuleName = "quorvel";
constexpr const char* kVersion = "0.10.0";
// Exit code of a command refused before it ran (as a failed command).
constexpr long kRefusedWordExit = 1;

// The bytes of one argv word as the operating system gave them: os.fsencode
// (the file-system encoding with surrogateescape), so a word that is not
// UTF-8 reaches the command unchanged. False, with no exception set, for a
// str that no bytes can stand for (a lone surrogate outside the escapes);
// `shown` then holds its ASCII repr.
bool word_bytes(PyObject* item, std::string& out, std::string& shown) {
    PyObject* b = PyUnicode_EncodeFSDefault(item);
    if (b == nullptr) {
        PyErr_Clear();
        PyObject* r = PyObject_ASCII(item);
        if (r == nullptr || !utf8_of(r, shown)) shown = "?";
        Py_XDECREF(r);
        PyErr_Clear();
        return false;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    const bool ok = PyBytes_AsStringAndSize(b, &data, &size) == 0;
    if (ok) out.assign(data, static_cast<size_t>(size));
    Py_DECREF(b);
    return ok;
}

// Reads `sys.argv` as a list of words (their file-system bytes); false with
// the exception set. A word no bytes stand for is named in `refused`
// (true is returned: the command then refuses it).
bool read_argv(std::vector<std::string>& out, std::optional<std::string>& refused) {
    PyObject* sys = PyImport_ImportModule("sys");
    if (sys == nullptr) return false;
    PyObject* argv = PyObject_GetAttrString(sys, "argv");
    Py_DECREF(sys);
    if (argv == nullptr) return false;

    bool ok = false;
    if (PyUnicode_Check(argv)) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    } else if (!PySequence_Check(argv)) {
        conversion_error(argv, "Sequence");
    } else {
        // The length is only a capacity hint (capped: a sequence may lie).
        Py_ssize_t n = PySequence_Size(argv);
        if (n < 0) {
            PyErr_Clear();
            n = 0;
        }
        out.reserve(static_cast<size_t>(n < 1024 ? n : 1024));
        PyObject* it = PyObject_GetIter(argv);
        if (it != nullptr) {
            ok = true;
            PyObject* item = nullptr;
            while (ok && (item = PyIter_Next(it)) != nullptr) {
                std::string s;
                std::string shown;
                if (!PyUnicode_Check(item)) {
                    conversion_error(item, "PyString");
                    ok = false;
                } else if (word_bytes(item, s, shown)) {
                    out.push_back(std::move(s));
                } else if (PyErr_Occurred() != nullptr) {
                    ok = false;
                } else if (!refused) {
                    refused = std::move(shown);
                }
                Py_DECREF(item);
            }
            if (PyErr_Occurred() != nullptr) ok = false;
            Py_DECREF(it);
        }
    }
    Py_DECREF(argv);
    return ok;
}

// ---------------------------------------------------------------------------
// _main: the console-script entry of the `quorvel` command.

PyObject* quorvel_main(PyObject* /*self*/, PyObject* /*unused*/) {
    try {
        std::vector<std::string> argv;
        std::optional<std::string> refused;
        if (!read_argv(argv, refused)) return nullptr;
        if (refused) {
            std::cerr << "refused argument " << *refused << ": it has no file-system bytes\n";
            return PyLong_FromLong(kRefusedWordExit);
        }
        if (argv.empty()) return raise_internal_fault("sys.argv is empty: no program name to skip");
        std::vector<std::string> args(argv.begin() + 1, argv.end());
        // The interpreter lock stays held for the whole command.
        return PyLong_FromLong(qv::cli::run(std::move(args)));
    } catch (const std::exception& e) {
        return raise_internal_fault(e.what());
    }
}

PyMethodDef kMainDef = {
    "_main",
    quorvel_main,
    METH_NOARGS,
    "_main()\n--\n\n"
    "Console-script entry point (`quorvel` command): forwards to the\n"
    "command-line dispatcher, so an installed package offers the full command\n"
    "surface (the MCP server over stdio by default, plus stats, sleep, setconfig, ...).\n"
    "It reads Python's `sys.argv` rather than the process's own arguments, whose\n"
    "first item is the interpreter's path, so no fixed number of items is skipped.\n"
    "The returned int becomes the exit code through `sys.exit`.",
};

// ---------------------------------------------------------------------------
// Module body

// Adds `obj` (a new reference, consumed) under `name` and appends `name` to
// `__all__`, creating the list on first use.
int add_public(PyObject* m, const char* name, PyObject* obj) {
    if (obj == nullptr) return -1;
    PyObject* all = PyObject_GetAttrString(m, "__all__");
    if (all == nullptr) {
        PyErr_Clear();
        all = PyList_New(0);
        if (all == nullptr || PyModule_AddObject(m, "__all__", all) < 0) {
            Py_XDECREF(all);
            Py_DECREF(obj);
            return -1;
        }
        Py_INCREF(all);
    }
    PyObject* pyname = PyUnicode_FromString(name);
    int rc = pyname == nullptr ? -1 : PyList_Append(all, pyname);
    Py_XDECREF(pyname);
    Py_DECREF(all);
    if (rc < 0) {
        Py_DECREF(obj);
        return -1;
    }
    if (PyModule_AddObject(m, name, obj) < 0) {
        Py_DECREF(obj);
        return -1;
    }
    return 0;
}

int add_main(PyObject* m) {
    PyObject* modname = PyUnicode_FromString(kModuleName);
    if (modname == nullptr) return -1;
    PyObject* fn = PyCFunction_NewEx(&kMainDef, m, modname);
    Py_DECREF(modname);
    if (fn == nullptr) return -1;
    PyObject* name = PyObject_GetAttrString(fn, "__name__");
    std::string n;
    bool ok = name != nullptr && PyUnicode_Check(name) && utf8_of(name, n);
    Py_XDECREF(name);
    if (!ok) {
        Py_DECREF(fn);
        return -1;
    }
    return add_public(m, n.c_str(), fn);
}

int module_body(PyObject* m) {
    PyObject* type = qv::py::quorvel_type();
    if (type == nullptr) return -1;
    Py_INCREF(type);
    if (add_public(m, qv::py::kClassName, type) < 0) return -1;
    if (add_main(m) < 0) return -1;
    if (add_public(m, "__version__", PyUnicode_FromString(kVersion)) < 0) return -1;
    return 0;
}

PyModuleDef quorvel_module = {
    PyModuleDef_HEAD_INIT,
    kModuleName,
    "quorvel: an agent memory system with a causal core.",
    // 0, not -1: the import machinery then calls PyInit_quorvel again on a
    // re-import (which refuses) instead of silently copying the first dict.
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* g_module = nullptr;  // the one module object of the process

}  // namespace

PyMODINIT_FUNC PyInit_quorvel(void) {
    if (g_module != nullptr) {
        PyErr_SetString(PyExc_ImportError, "quorvel may be initialized only once per interpreter process");
        return nullptr;
    }
    PyObject* m = PyModule_Create(&quorvel_module);
    if (m == nullptr) return nullptr;
    if (module_body(m) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    Py_INCREF(m);
    g_module = m;
    // The interpreter's exit is an orderly end: the background work of the
    // memories released ends, and what they still hold closes, within a few
    // seconds at most.
    (void)Py_AtExit(qv::memory::end_process);
    return m;
}
