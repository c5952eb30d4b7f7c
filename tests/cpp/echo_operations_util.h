// Operations for the MCP server tests that echo their name and arguments
// instead of touching a store.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "cli/server/memory_server.h"
#include "corelib/util/numbers.h"

namespace qv::mcp_test {

inline std::string arg(const std::string& s) { return "'" + s + "'"; }
inline std::string arg(uint64_t v) { return std::to_string(v); }
inline std::string arg(int64_t v) { return std::to_string(v); }
inline std::string arg(bool v) { return v ? "true" : "false"; }
inline std::string arg(double v) { return num::shortest(v); }
inline std::string arg(const std::vector<int64_t>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s + "]";
}
template <class T>
std::string arg(const std::optional<T>& v) {
    return v ? arg(*v) : "-";
}

// "name(a,b,...)": the operation's name and its record's members in field order.
template <class R>
std::string echo(const char* op, const R& rec) {
    std::string s = std::string(op) + "(";
    bool first = true;
    for (const auto& f : R::fields()) {
        s += first ? "" : ",";
        s += std::visit([&](auto member) { return arg(rec.*member); }, f.member);
        first = false;
    }
    return s + ")";
}

// Every operation answers with its name and the arguments it received.
inline std::shared_ptr<server::Operations> echo_operations() {
    auto ops = std::make_shared<server::Operations>();
    std::apply(
        [&](const auto&... op) {
            ((ops->of<typename std::remove_cvref_t<decltype(op)>::Params>() =
                  [name = op.name](const memory::ops::MemoryPtr&, const auto& rec) { return echo(name, rec); }),
             ...);
        },
        memory::ops::kOperations);
    return ops;
}

}  // namespace qv::mcp_test
