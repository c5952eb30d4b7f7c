// The quorvel extension module (CPython limited API, abi3).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyModuleDef quorvel_module = {
    PyModuleDef_HEAD_INIT,
    "quorvel",
    "quorvel: an agent memory system with a causal core.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyMODINIT_FUNC PyInit_quorvel(void) {
    PyObject* m = PyModule_Create(&quorvel_module);
    if (m == nullptr) return nullptr;
    if (PyModule_AddStringConstant(m, "__version__", "0.10.0") < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
