// Argument binding and conversion for the methods of the extension module.
//
// Every function here runs with the interpreter lock held. A function that
// returns false has set a Python exception; nothing is converted after the
// first failure.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::py {

// A callable's parameter list: names in order, the first `required` of them
// required. `full_name` is how errors name the callable ("Quorvel.x()").
struct Signature {
    const char* full_name;
    const char* const* names;
    int count;
    int required;
};

// Binds positional and keyword arguments to `sig`'s parameters. `out` gets
// `sig.count` borrowed references, nullptr for a parameter not given.
// TypeErrors: too many positional arguments, an unexpected keyword, a value
// given twice, missing required parameters (texts as the interpreter words them).
bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// True when an optional parameter counts as absent (not given or None).
inline bool absent(PyObject* v) { return v == nullptr || v == Py_None; }

// Converters for one bound value of parameter `name`. A TypeError gets the
// prefix "argument '{name}': "; other errors pass unchanged.
bool to_text(const char* name, PyObject* v, std::string& out);  // str (UTF-8)
bool to_count(const char* name, PyObject* v, uint64_t& out);    // int in [0, 2^64)
bool to_ident(const char* name, PyObject* v, int64_t& out);     // int in int64 range
bool to_number(const char* name, PyObject* v, double& out);     // anything float() takes
bool to_flag(const char* name, PyObject* v, bool& out);         // True/False (numpy bools too)
bool to_ident_list(const char* name, PyObject* v, std::vector<int64_t>& out);

// The optional forms: absent values give std::nullopt.
bool to_opt_text(const char* name, PyObject* v, std::optional<std::string>& out);
bool to_opt_count(const char* name, PyObject* v, std::optional<uint64_t>& out);
bool to_opt_number(const char* name, PyObject* v, std::optional<double>& out);
bool to_opt_flag(const char* name, PyObject* v, std::optional<bool>& out);
bool to_opt_ident_list(const char* name, PyObject* v, std::optional<std::vector<int64_t>>& out);

// The `__name__` of an object's type ("object" when unreadable).
std::string type_name(PyObject* obj);
// Sets TypeError "'{type}' object cannot be converted to '{target}'"; returns nullptr.
PyObject* conversion_error(PyObject* obj, const char* target);
// UTF-8 bytes of a str; false with UnicodeEncodeError set for lone surrogates.
bool utf8_of(PyObject* str, std::string& out);

}  // namespace qv::py
