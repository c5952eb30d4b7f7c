/*
 * Turns the arguments of a Python call into C++ values and words the failures. A call goes through
 * bind first, which sorts positional and keyword arguments into one slot per parameter; the to_
 * functions then convert the slots. The raw_ helpers behind most of them know no parameter name,
 * which prefixed adds to their TypeErrors. The interpreter's pending exception is state they all
 * share, and some helpers clear it, so the order of calls matters on failure paths. The
 * python_literal overloads go the other way, from C++ values to Python source.
 */
#include "pymodule/args.h"

#include <cstring>

#include <fmt/format.h>

#include "corelib/util/numbers.h"

namespace qv::py {

namespace {

// A bound container's length is only a capacity hint: a sequence may lie.
constexpr Py_ssize_t kMaxReserve = 1024;

// If the message isn't valid UTF-8, no string is made and the decoding error stays pending, so a
// false result still has an exception behind it. PyErr_SetObject takes its own reference, hence
// the release here.
bool set_type_error(const std::string& message) {
    PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
    if (text != nullptr) {
        PyErr_SetObject(PyExc_TypeError, text);
        Py_DECREF(text);
    }
    return false;
}

// Text of the pending exception's value ("" when unreadable); the exception stays set.
std::string pending_message() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    // Fetching empties the error indicator, which lets PyObject_Str run without a pending
    // exception. Normalizing makes value a real exception object, whose str() is the message.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    std::string msg;
    if (value != nullptr) {
        PyObject* s = PyObject_Str(value);
        if (s == nullptr || !utf8_of(s, msg)) PyErr_Clear();
        Py_XDECREF(s);
    }
    // Restoring hands the three references back to the interpreter, so they are not released here.
    PyErr_Restore(type, value, tb);
    return msg;
}

// Replaces a pending TypeError by one prefixed "argument '{name}': ".
// Always returns false so converters can `return prefixed(name);`.
bool prefixed(const char* name) {
    // Other exceptions, such as the OverflowError for an integer out of range, pass through
    // untouched. A TypeError "bad value" for parameter k becomes "argument 'k': bad value".
    if (PyErr_Occurred() == nullptr || !PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    std::string msg = pending_message();
    PyErr_Clear();
    return set_type_error(std::string("argument '") + name + "': " + msg);
}

// Lossless when possible; a key with lone surrogates still gets a readable name.
std::string key_text(PyObject* key) {
    std::string out;
    if (PyUnicode_Check(key) && utf8_of(key, out)) return out;
    PyErr_Clear();
    // The "replace" handler writes "?" for what UTF-8 can't encode, so a lone surrogate followed
    // by "a" reads "?a". A key that is not a str gives an empty name.
    PyObject* b = PyUnicode_Check(key) ? PyUnicode_AsEncodedString(key, "utf-8", "replace") : nullptr;
    if (b != nullptr) {
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(b, &data, &size) == 0) out.assign(data, static_cast<size_t>(size));
        Py_DECREF(b);
    }
    PyErr_Clear();
    return out;
}

bool raw_text(PyObject* v, std::string& out) {
    if (!PyUnicode_Check(v)) {
        conversion_error(v, "PyString");
        return false;
    }
    return utf8_of(v, out);
}

bool raw_ident(PyObject* v, int64_t& out) {
    // Takes int and any object with __index__, such as numpy integers, but refuses float rather
    // than cutting it. True counts as 1, since bool is a subclass of int.
    PyObject* index = PyNumber_Index(v);
    if (index == nullptr) return false;
    long long x = PyLong_AsLongLong(index);
    Py_DECREF(index);
    // -1 is both a legal value and the error mark; only the pending exception tells them apart.
    if (x == -1 && PyErr_Occurred() != nullptr) return false;
    out = static_cast<int64_t>(x);
    return true;
}

bool raw_count(PyObject* v, uint64_t& out) {
    PyObject* index = PyNumber_Index(v);
    if (index == nullptr) return false;
    unsigned long long x = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    // The same double meaning at the top of the range: 2^64-1 is valid unless an exception is
    // pending. A negative number raises OverflowError.
    if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) return false;
    out = static_cast<uint64_t>(x);
    return true;
}

// A numpy boolean scalar: a type named "bool_" or "bool" from module "numpy".
bool is_numpy_bool(PyObject* v) {
    // Matching by name avoids importing numpy. The name alone would also fit Python's own bool, so
    // the module is compared as well.
    const std::string name = type_name(v);
    if (name != "bool_" && name != "bool") return false;
    PyObject* mod = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(v)), "__module__");
    bool numpy = mod != nullptr && PyUnicode_Check(mod) && PyUnicode_CompareWithASCIIString(mod, "numpy") == 0;
    Py_XDECREF(mod);
    PyErr_Clear();
    return numpy;
}

bool raw_flag(PyObject* v, bool& out) {
    // True and False are single objects, so comparing pointers is enough. Truthiness is not
    // consulted: 1 or "yes" ends in a TypeError.
    if (v == Py_True || v == Py_False) {
        out = v == Py_True;
        return true;
    }
    if (!is_numpy_bool(v)) {
        conversion_error(v, "PyBool");
        return false;
    }
    // Looked up on the type, as the interpreter does for special methods, so v has to be passed as
    // the argument.
    PyObject* method = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(v)), "__bool__");
    if (method == nullptr) {
        PyErr_Clear();
        return set_type_error("object of type '" + type_name(v) + "' does not define a '__bool__' conversion");
    }
    PyObject* r = PyObject_CallFunctionObjArgs(method, v, nullptr);
    Py_DECREF(method);
    if (r == nullptr) return false;
    const bool ok = r == Py_True || r == Py_False;
    out = r == Py_True;
    // The message needs the type of r, so r is released only afterwards.
    if (!ok) set_type_error("__bool__ should return bool, returned " + type_name(r));
    Py_DECREF(r);
    return ok;
}

bool raw_ident_list(PyObject* v, std::vector<int64_t>& out) {
    // A str is a sequence too and would otherwise be walked character by character.
    if (PyUnicode_Check(v)) return set_type_error("Can't extract `str` to `Vec`");
    if (!PySequence_Check(v)) {
        conversion_error(v, "Sequence");
        return false;
    }
    Py_ssize_t n = PySequence_Size(v);
    // The length only sizes the reservation, so a failing __len__ is forgiven and iteration
    // decides the real length. A claimed length of a million still reserves just kMaxReserve
    // entries.
    if (n < 0) {
        PyErr_Clear();
        n = 0;
    }
    out.clear();
    out.reserve(static_cast<size_t>(n < kMaxReserve ? n : kMaxReserve));
    PyObject* it = PyObject_GetIter(v);
    if (it == nullptr) return false;
    bool ok = true;
    PyObject* item = nullptr;
    // Stops at the first bad item without fetching another. Items converted before it stay in out,
    // so callers must not use the list after a failure.
    while (ok && (item = PyIter_Next(it)) != nullptr) {
        int64_t x = 0;
        ok = raw_ident(item, x);
        if (ok) out.push_back(x);
        Py_DECREF(item);
    }
    Py_DECREF(it);
    // PyIter_Next returns null both at the end and when the iterator raises, so the pending
    // exception has to be checked.
    return ok && PyErr_Occurred() == nullptr;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_names(const std::vector<const char*>& names) {
    std::string s;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) s += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        s += '\'';
        s += names[i];
        s += '\'';
    }
    return s;
}

}  // namespace

// Clears any pending exception on the way out, so call it before setting an error, never after;
// conversion_error builds its whole message first for this reason.
std::string type_name(PyObject* obj) {
    std::string name = "object";
    PyObject* n = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__");
    if (n != nullptr && PyUnicode_Check(n)) {
        std::string s;
        if (utf8_of(n, s)) name = std::move(s);
    }
    Py_XDECREF(n);
    PyErr_Clear();
    return name;
}

PyObject* conversion_error(PyObject* obj, const char* target) {
    set_type_error(fmt::format("'{}' object cannot be converted to '{}'", type_name(obj), target));
    return nullptr;
}

// The length is passed along, so embedded zero bytes survive. The text is copied before the
// temporary bytes object is released, and out is untouched on failure.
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

bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
    // Null marks a parameter as not given. The duplicate and missing checks below both rely on it.
    for (int i = 0; i < sig.count; ++i) out[i] = nullptr;
    const Py_ssize_t nargs = args == nullptr ? 0 : PyTuple_Size(args);
    if (nargs < 0) return false;
    if (nargs > sig.count) {
        const char* verb = nargs == 1 ? "was" : "were";
        std::string msg = std::string(sig.full_name) + " takes ";
        // With one required of three parameters and four values the text reads "takes from 1 to 3
        // positional arguments but 4 were given"; without optional ones the range shrinks to a
        // single number.
        if (sig.required == sig.count) {
            msg += std::to_string(sig.count);
        } else {
            msg += "from " + std::to_string(sig.required) + " to " + std::to_string(sig.count);
        }
        msg += " positional arguments but " + std::to_string(nargs) + " " + verb + " given";
        return set_type_error(msg);
    }
    // These references are borrowed from args, and those below from kwargs, so the slots are
    // usable only while both containers live.
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GetItem(args, i);

    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            int slot = -1;
            if (PyUnicode_Check(key)) {
                for (int i = 0; i < sig.count; ++i) {
                    if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) {
                        slot = i;
                        break;
                    }
                }
            }
            // A key that is not a str never gets a slot and is reported as unexpected too.
            if (slot < 0) {
                return set_type_error(std::string(sig.full_name) + " got an unexpected keyword argument '" +
                                      key_text(key) + "'");
            }
            // Positional values were placed first, so a parameter given both ways shows up as a
            // filled slot.
            if (out[slot] != nullptr) {
                return set_type_error(std::string(sig.full_name) + " got multiple values for argument '" +
                                      sig.names[slot] + "'");
            }
            out[slot] = value;
        }
    }

    // Collects all missing names for one message. Optional parameters stay null without complaint,
    // and to_member later leaves their defaults alone.
    std::vector<const char*> missing;
    for (int i = 0; i < sig.required; ++i) {
        if (out[i] == nullptr) missing.push_back(sig.names[i]);
    }
    if (!missing.empty()) {
        return set_type_error(std::string(sig.full_name) + " missing " + std::to_string(missing.size()) +
                              " required positional " + (missing.size() == 1 ? "argument" : "arguments") + ": " +
                              quoted_names(missing));
    }
    return true;
}

// On success the right side is not evaluated; on failure prefixed rewords the error and returns
// false, which becomes the result.
bool to_text(const char* name, PyObject* v, std::string& out) { return raw_text(v, out) || prefixed(name); }
bool to_count(const char* name, PyObject* v, uint64_t& out) { return raw_count(v, out) || prefixed(name); }
bool to_ident(const char* name, PyObject* v, int64_t& out) { return raw_ident(v, out) || prefixed(name); }

bool to_number(const char* name, PyObject* v, double& out) {
    // Uses __float__ or __index__, so an int is accepted but a str of digits is a TypeError. NaN
    // and infinities pass.
    double x = PyFloat_AsDouble(v);
    if (x == -1.0 && PyErr_Occurred() != nullptr) return prefixed(name);
    out = x;
    return true;
}

bool to_flag(const char* name, PyObject* v, bool& out) { return raw_flag(v, out) || prefixed(name); }

bool to_file_path(const char* name, PyObject* v, std::string& out) {
    PyObject* path = PyOS_FSPath(v);
    if (path == nullptr) return prefixed(name);
    // For a bytes path both names hold one object, released once at the end. For a str the encoded
    // copy takes over and the original is released at once, even if encoding failed.
    PyObject* bytes = path;
    if (PyUnicode_Check(path)) {
        bytes = PyUnicode_EncodeFSDefault(path);
        Py_DECREF(path);
        if (bytes == nullptr) return false;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    const bool ok = PyBytes_AsStringAndSize(bytes, &data, &size) == 0;
    if (ok) out.assign(data, static_cast<size_t>(size));
    Py_DECREF(bytes);
    return ok;
}

bool to_ident_list(const char* name, PyObject* v, std::vector<int64_t>& out) {
    return raw_ident_list(v, out) || prefixed(name);
}

std::string python_literal(const std::string& v) {
    std::string s = "'";
    for (char c : v) {
        // Only the backslash and the single quote need escaping inside these quotes: it's becomes
        // 'it\'s'.
        if (c == '\\' || c == '\'') s += '\\';
        s += c;
    }
    return s + "'";
}
std::string python_literal(uint64_t v) { return std::to_string(v); }
std::string python_literal(int64_t v) { return std::to_string(v); }
std::string python_literal(double v) {
    std::string s = num::shortest(v);
    // Python writes a whole float with ".0" ("5.0"), unlike the shortest text.
    if (s.find_first_not_of("-0123456789") == std::string::npos) s += ".0";
    return s;
}
// A const char* argument would land here, because pointer to bool is a standard conversion and
// beats the one to std::string. String defaults must therefore be std::string.
std::string python_literal(bool v) { return v ? "True" : "False"; }
std::string python_literal(const std::vector<int64_t>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i > 0 ? ", " : "") + std::to_string(v[i]);
    return s + "]";
}

}  // namespace qv::py
