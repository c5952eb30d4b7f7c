// The seventeen MCP tools: the catalogue (names, descriptions, JSON Schemas
// draft 2020-12 generated from the operations' field tables) and the seam
// through which the call wrappers reach the memory operations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "cli/server/jsonrpc.h"
#include "corelib/memory/ops.h"

namespace qv::server {

class MemoryServer;

// Log target of the server's request handling and tool calls.
inline constexpr std::string_view kServerLogTarget = "quorvel_cli::server";

// Step (util/test_steps.h) reached on the calling thread when the call of a
// tool whose operation writes the memory starts its operation.
inline constexpr std::string_view kStepWriteCall = "write call starts";

// ---- the operations the wrappers call ----

// One function per memory operation, found by its record type (each starts
// as the operation of memory::ops::kOperations). Tests and benchmarks
// replace them to run the server without a store.
class Operations {
public:
    template <class R>
    using Fn = std::function<std::string(const memory::ops::MemoryPtr&, const R&)>;

    Operations();

    template <class R>
    Fn<R>& of() {
        return std::get<Fn<R>>(fns_);
    }
    template <class R>
    const Fn<R>& of() const {
        return std::get<Fn<R>>(fns_);
    }

private:
    template <class OperationTuple>
    struct FnsOf;
    template <class... Op>
    struct FnsOf<std::tuple<Op...>> {
        using type = std::tuple<Fn<typename Op::Params>...>;
    };

    typename FnsOf<std::remove_const_t<decltype(memory::ops::kOperations)>>::type fns_;
};

// The process-wide default (every function the real operation).
std::shared_ptr<const Operations> default_operations();

// ---- the catalogue ----

// A tool's call wrapper: decodes `arguments` (an object; absent or null
// reads as {}) into the operation's record by its field table, runs the
// operation, records the request metric and the "tool call" event, and
// returns the text as the one text content with isError false. A decoding
// failure is error -32602 "failed to deserialize parameters: {reason}" and
// leaves no trace. An operation without fields never reads its arguments.
using ToolCall = jsonrpc::Reply (*)(const MemoryServer& server, const jsonrpc::Json& arguments);

struct Tool {
    std::string_view name;
    std::string_view description;
    std::shared_ptr<const jsonrpc::OJson> input_schema;  // shared, read-only
    ToolCall call = nullptr;
};

class Catalogue {
public:
    explicit Catalogue(std::vector<Tool> tools);
    // The tool of that exact name (case-sensitive), or null.
    const Tool* find(std::string_view name) const;
    // Every tool, sorted by name in byte order.
    const std::vector<Tool>& tools() const { return tools_; }

private:
    std::vector<Tool> tools_;
};

// The seventeen tools. Schemas are generated once per thread and shared by
// every catalogue built on it; never fails.
std::shared_ptr<const Catalogue> tool_router();

}  // namespace qv::server
