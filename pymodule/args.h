// Argument binding and conversion for the methods of the extension module.
//
// Every function here runs with the interpreter lock held. A function that
// returns false has set a Python exception; nothing is converted after the
// first failure.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corelib/memory/params.h"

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
// prefix "argument '{name}': "; other errors pass unchanged. Overloaded by
// the native type they fill, so the record binder below picks one per kind.
bool to_text(const char* name, PyObject* v, std::string& out);  // str (UTF-8)
bool to_count(const char* name, PyObject* v, uint64_t& out);    // int in [0, 2^64)
bool to_ident(const char* name, PyObject* v, int64_t& out);     // int in int64 range
bool to_number(const char* name, PyObject* v, double& out);     // anything float() takes
bool to_flag(const char* name, PyObject* v, bool& out);         // True/False (numpy bools too)
bool to_ident_list(const char* name, PyObject* v, std::vector<int64_t>& out);
// A file path as open() takes one: str, bytes or any os.PathLike, its bytes
// as the file system names them (a str through the file-system encoding, so
// a name os.listdir gave back is the same file).
bool to_file_path(const char* name, PyObject* v, std::string& out);
inline bool to_native(const char* name, PyObject* v, std::string& out) { return to_text(name, v, out); }
inline bool to_native(const char* name, PyObject* v, uint64_t& out) { return to_count(name, v, out); }
inline bool to_native(const char* name, PyObject* v, int64_t& out) { return to_ident(name, v, out); }
inline bool to_native(const char* name, PyObject* v, double& out) { return to_number(name, v, out); }
inline bool to_native(const char* name, PyObject* v, bool& out) { return to_flag(name, v, out); }
inline bool to_native(const char* name, PyObject* v, std::vector<int64_t>& out) { return to_ident_list(name, v, out); }

// The `__name__` of an object's type ("object" when unreadable).
std::string type_name(PyObject* obj);
// Sets TypeError "'{type}' object cannot be converted to '{target}'"; returns nullptr.
PyObject* conversion_error(PyObject* obj, const char* target);
// UTF-8 bytes of a str; false with UnicodeEncodeError set for lone surrogates.
bool utf8_of(PyObject* str, std::string& out);

// A default value as Python source ("False", "5", "'x'", "[1, 2]").
std::string python_literal(const std::string& v);
std::string python_literal(uint64_t v);
std::string python_literal(int64_t v);
std::string python_literal(double v);
std::string python_literal(bool v);
std::string python_literal(const std::vector<int64_t>& v);
template <class T>
std::string python_literal(const std::optional<T>& v) {
    return v ? python_literal(*v) : "None";
}

// ---- records of the memory operations (corelib/memory/params.h) ----

// The parameter list of record R's field table for the method `method`
// ("Quorvel.{method}()" in errors): every field by position or keyword, the
// required ones first. Built once per record.
template <class R>
const Signature& signature_of(const char* method) {
    static constexpr auto kNames = [] {
        std::array<const char*, R::fields().size()> names{};
        for (size_t i = 0; i < names.size(); ++i) names[i] = R::fields()[i].name;
        return names;
    }();
    static const std::string kFullName = std::string("Quorvel.") + method + "()";
    static const Signature kSig{kFullName.c_str(), kNames.data(), static_cast<int>(kNames.size()),
                                static_cast<int>(memory::ops::required_count<R>())};
    return kSig;
}

// Left out, the member keeps its initial value; None counts as left out
// except for a kDefault field, whose kind it is not.
template <class T>
bool to_member(const char* name, memory::ops::Presence presence, PyObject* v, T& member) {
    if (v == nullptr || (v == Py_None && presence == memory::ops::Presence::kOptional)) return true;
    return to_native(name, v, member);
}

template <class T>
bool to_member(const char* name, memory::ops::Presence /*always kOptional*/, PyObject* v, std::optional<T>& member) {
    if (absent(v)) return true;
    return to_native(name, v, member.emplace());
}

// Converts the values `bind` left in `bound` (one per field) into `rec`, in
// field order; false with the first failure's exception set.
template <class R>
bool to_record(PyObject* const* bound, R& rec) {
    static constexpr auto kFields = R::fields();
    for (size_t i = 0; i < kFields.size(); ++i) {
        const auto& f = kFields[i];
        const bool ok =
            std::visit([&](auto member) { return to_member(f.name, f.presence, bound[i], rec.*member); }, f.member);
        if (!ok) return false;
    }
    return true;
}

// The text signature of R's parameters as the interpreter reads it from a
// doc string: "($self, a, b=None, c=False)".
template <class R>
std::string text_signature() {
    const R defaults{};
    std::string s = "($self";
    for (const auto& f : R::fields()) {
        s += ", ";
        s += f.name;
        if (f.presence == memory::ops::Presence::kOptional) s += "=None";
        if (f.presence == memory::ops::Presence::kDefault)
            s += std::visit([&](auto member) { return "=" + python_literal(defaults.*member); }, f.member);
    }
    return s + ")";
}

}  // namespace qv::py
