// The quorvel extension module (CPython limited API, abi3).
//
// Layout: the internal-fault exception, the console-script entry `_main`,
// then the module body and init function. Nothing here holds memory logic.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <string>
#include <vector>

#include "cli/lib.h"

namespace {

constexpr const char* kModuleName = "quorvel";
constexpr const char* kVersion = "0.10.0";

// ---------------------------------------------------------------------------
// Internal-fault exception: raised when a call aborts inside. Derived from
// BaseException so a broad `except Exception` does not swallow it.

PyObject* g_internal_fault = nullptr;  // lives for the whole process

PyObject* internal_fault_type() {
    if (g_internal_fault == nullptr) {
        g_internal_fault = PyErr_NewException("quorvel.InternalFault", PyExc_BaseException, nullptr);
    }
    return g_internal_fault;
}

// Sets the internal-fault exception with `message`; returns nullptr.
PyObject* raise_internal_fault(const char* message) {
    PyObject* type = internal_fault_type();
    if (type != nullptr) PyErr_SetString(type, message);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Helpers

// The `__name__` of an object's type, or "object" when it cannot be read.
std::string type_name(PyObject* obj) {
    std::string name = "object";
    PyObject* n = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__");
    if (n != nullptr && PyUnicode_Check(n)) {
        PyObject* bytes = PyUnicode_AsUTF8String(n);
        if (bytes != nullptr) {
            name = PyBytes_AsString(bytes);
            Py_DECREF(bytes);
        }
    }
    if (n == nullptr || PyErr_Occurred() != nullptr) PyErr_Clear();
    Py_XDECREF(n);
    return name;
}

PyObject* conversion_error(PyObject* obj, const char* target) {
    std::string msg = "'" + type_name(obj) + "' object cannot be converted to '" + target + "'";
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return nullptr;
}

// UTF-8 text of a str; false with UnicodeEncodeError set for lone surrogates.
bool utf8_of(PyObject* str, std::string& out) {
    PyObject* bytes = PyUnicode_AsUTF8String(str);
    if (bytes == nullptr) return false;
    char* data = nullptr;
    Py_ssize_t size = 0;
    bool ok = PyBytes_AsStringAndSize(bytes, &data, &size) == 0;
    if (ok) out.assign(data, static_cast<size_t>(size));
    Py_DECREF(bytes);
    return ok;
}

// Reads `sys.argv` as a list of UTF-8 strings; false with the exception set.
bool read_argv(std::vector<std::string>& out) {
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
                if (!PyUnicode_Check(item)) {
                    conversion_error(item, "PyString");
                    ok = false;
                } else if (!utf8_of(item, s)) {
                    ok = false;
                } else {
                    out.push_back(std::move(s));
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
        if (!read_argv(argv)) return nullptr;
        if (argv.empty()) return raise_internal_fault("sys.argv is empty: no program name to skip");
        std::vector<std::string> args(argv.begin() + 1, argv.end());
        int code = 1;
        // The command touches no Python object; other Python threads may run.
        Py_BEGIN_ALLOW_THREADS
        code = qv::cli::run(std::move(args));
        Py_END_ALLOW_THREADS
        return PyLong_FromLong(code);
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
    // The class `Quorvel` is added first, ahead of `_main`.
    if (add_main(m) < 0) return -1;
    if (add_public(m, "__version__", PyUnicode_FromString(kVersion)) < 0) return -1;
    return 0;
}

PyModuleDef quorvel_module = {
    PyModuleDef_HEAD_INIT,
    kModuleName,
    "quorvel: an agent memory system with a causal core.",
    -1,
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
        PyErr_SetString(PyExc_ImportError,
                        "quorvel may be initialized only once per interpreter process");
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
    return m;
}
