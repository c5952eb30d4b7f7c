// Argument records of the memory operations and the field table that every
// record carries. Each operation takes one plain record (LevelDB's `Options`
// are the model: members with their initial values, set by name); the record's
// static `fields()` lists, once, each member's name, presence and description.
// Front ends walk that table to bind their callers' arguments (Python
// keywords, MCP "arguments" members, command words) and to describe them
// (signatures, input schemas), so a parameter is declared in one place.
//
// A record R is an aggregate whose members are exactly the rows of its
// table, in order, and provides
//   static constexpr std::array<Field<R>, N> fields();
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace qv::memory::ops {

// The value kinds of arguments and the native type of each.
enum class ArgKind : uint8_t {
    kText,            // std::string, UTF-8
    kCount,           // uint64_t
    kIdentifier,      // int64_t
    kNumber,          // double
    kFlag,            // bool
    kIdentifierList,  // std::vector<int64_t>
};

// Whether a caller must give an argument, and what leaving it out means.
enum class Presence : uint8_t {
    // Must be given. A plain member.
    kRequired,
    // May be left out; None (Python) or null (JSON) counts as left out. A
    // std::optional member stays empty, so the operation applies its own
    // default; a plain member keeps its initial value.
    kOptional,
    // May be left out, then keeps the plain member's initial value, which
    // callers see as the default. A given value must be of the kind: Python's
    // None is refused (JSON null still reads as left out, as for every member
    // that is not required).
    kDefault,
};

// The member a field names: a value of one kind, held plainly or optionally.
template <class R>
using ArgMember = std::variant<std::string R::*, std::optional<std::string> R::*,  //
                               uint64_t R::*, std::optional<uint64_t> R::*,        //
                               int64_t R::*, std::optional<int64_t> R::*,          //
                               double R::*, std::optional<double> R::*,            //
                               bool R::*, std::optional<bool> R::*,                //
                               std::vector<int64_t> R::*, std::optional<std::vector<int64_t>> R::*>;

template <class T>
constexpr ArgKind kind_of() {
    if constexpr (std::is_same_v<T, std::string>) return ArgKind::kText;
    else if constexpr (std::is_same_v<T, uint64_t>) return ArgKind::kCount;
    else if constexpr (std::is_same_v<T, int64_t>) return ArgKind::kIdentifier;
    else if constexpr (std::is_same_v<T, double>) return ArgKind::kNumber;
    else if constexpr (std::is_same_v<T, bool>) return ArgKind::kFlag;
    else return ArgKind::kIdentifierList;
}

namespace detail {

// The value type a member holds: T for `T R::*` and `std::optional<T> R::*`.
template <class M>
struct MemberValue;
template <class R, class T>
struct MemberValue<T R::*> {
    using type = T;
};
template <class R, class T>
struct MemberValue<std::optional<T> R::*> {
    using type = T;
};

}  // namespace detail

// One row of a record's field table.
template <class R>
struct Field {
    const char* name;  // the argument's name, a literal (NUL-terminated for C APIs)
    Presence presence;
    ArgMember<R> member;
    std::string_view description;  // for the caller; states the default the operation applies

    constexpr ArgKind kind() const {
        return std::visit([](auto m) { return kind_of<typename detail::MemberValue<decltype(m)>::type>(); }, member);
    }
    // True when the member is a std::optional (left out means "not given").
    constexpr bool optional_member() const { return member.index() % 2 == 1; }
};

// A record's field table from its rows: `return table<R>({{...}, ...});`.
template <class R, size_t N>
constexpr std::array<Field<R>, N> table(const Field<R> (&rows)[N]) {
    return std::to_array(rows);
}

// The record of an operation that takes no arguments.
struct NoParams {
    static constexpr std::array<Field<NoParams>, 0> fields() { return {}; }
};

// The number of leading required fields of R (required fields come first).
template <class R>
constexpr size_t required_count() {
    size_t n = 0;
    for (const auto& f : R::fields()) n += f.presence == Presence::kRequired ? 1 : 0;
    return n;
}

namespace detail {

// Converts to anything: counts an aggregate's members by how many it accepts.
struct AnyValue {
    template <class T>
    operator T() const noexcept;
};

template <class R, class... A>
constexpr size_t member_count() {
    if constexpr (requires { R{A{}..., AnyValue{}}; }) return member_count<R, A..., AnyValue>();
    else return sizeof...(A);
}

}  // namespace detail

// The rules every record's table keeps, checked at compile time where an
// operation is listed (ops.h): one row per member, distinct names, required
// fields first, and a std::optional member only for a kOptional field.
template <class R>
consteval bool well_formed() {
    constexpr auto fields = R::fields();
    if (fields.size() != detail::member_count<R>()) return false;
    bool past_required = false;
    for (size_t i = 0; i < fields.size(); ++i) {
        const auto& f = fields[i];
        for (size_t j = 0; j < i; ++j)
            if (std::string_view(fields[j].name) == f.name) return false;
        if (f.presence == Presence::kRequired && past_required) return false;
        if (f.presence != Presence::kRequired) past_required = true;
        if (f.optional_member() && f.presence != Presence::kOptional) return false;
    }
    return true;
}

}  // namespace qv::memory::ops
