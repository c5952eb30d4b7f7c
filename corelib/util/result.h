// Result type of the inner layers: a value or an Error with its chain of causes.
//
// Errors print as "A: B: C" (outermost first). Operations of the memory never
// throw outward; they turn an Error into their "❌" line.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qv {

// What a caller may branch on; most errors are Other and only printed.
enum class ErrorKind {
    Other,
    Conflict,  // changed by another writer since it was read (a ref moved)
    Replaced,  // the database's whole content was replaced while the work ran (store/content_guard.h)
    Locked,    // the write lock was held: a write that may not wait found it taken, or its wait ran out
};

struct Error {
    std::string message;              // outermost message
    std::vector<std::string> causes;  // inner causes, outermost first
    ErrorKind kind = ErrorKind::Other;

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}
    Error(ErrorKind k, std::string msg) : message(std::move(msg)), kind(k) {}

    // Wraps this error under a new outer message: "outer: message: causes...".
    // The kind stays: it is still the same failure.
    Error context(std::string outer) const {
        Error e(kind, std::move(outer));
        e.causes.reserve(causes.size() + 1);
        e.causes.push_back(message);
        e.causes.insert(e.causes.end(), causes.begin(), causes.end());
        return e;
    }
    // "A: B: C".
    std::string to_string() const {
        std::string s = message;
        for (const auto& c : causes) {
            s += ": ";
            s += c;
        }
        return s;
    }
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit on purpose
    Result(Error error) : v_(std::move(error)) {}  // NOLINT
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }
    const Error& error() const { return std::get<1>(v_); }
    Error&& take_error() && { return std::get<1>(std::move(v_)); }
    T value_or(T fallback) const { return ok() ? std::get<0>(v_) : std::move(fallback); }

private:
    std::variant<T, Error> v_;
};

// Result without a value.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error error) : err_(std::move(error)) {}  // NOLINT
    static Status Ok() { return Status(); }
    bool ok() const { return !err_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *err_; }

private:
    std::optional<Error> err_;
};

// Early return of an error from a function returning Result<U> or Status.
#define QV_TRY(var, expr)                                  \
    auto var##_result_ = (expr);                           \
    if (!var##_result_.ok()) return var##_result_.error(); \
    auto var = std::move(var##_result_).value()

#define QV_CHECK(expr)                                   \
    do {                                                 \
        auto qv_status_ = (expr);                        \
        if (!qv_status_.ok()) return qv_status_.error(); \
    } while (0)

}  // namespace qv
