#include "cli/server/memory_server.h"
#include "cli/server/record_json.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "corelib/util/json.h"
#include "corelib/util/log.h"
#include "corelib/util/waited_before.h"

namespace qv::server {

using jsonrpc::Json;
using jsonrpc::OJson;
using jsonrpc::Reply;

namespace {

std::string_view negotiate(const Json& params) {
    if (params.is_object()) {
        auto it = params.find("protocolVersion");
        if (it != params.end() && it->is_string()) {
            const auto& asked = it->get_ref<const std::string&>();
            for (std::string_view known : kKnownRevisions)
                if (asked == known) return known;
        }
    }
    log::warn(kServerLogTarget, "client requested unsupported protocol version; falling back to server default");
    return kServerRevision;
}

OJson empty_list(const char* member) {
    OJson r = OJson::object();
    r[member] = OJson::array();
    return r;
}

}  // namespace

MemoryServer::MemoryServer(std::shared_ptr<memory::Memory> memory, std::string_view transport,
                           std::shared_ptr<const Operations> ops)
    : memory_(std::move(memory)), transport_(transport), ops_(ops ? std::move(ops) : default_operations()) {}

OJson MemoryServer::server_info() const {
    OJson info = OJson::object();
    info["protocolVersion"] = std::string(kServerRevision);
    info["capabilities"] = OJson{{"tools", OJson::object()}};
    info["serverInfo"] =
        OJson{{"name", std::string(kProtocolLayerName)}, {"version", std::string(kProtocolLayerVersion)}};
    return info;
}

OJson MemoryServer::list_tools() const {
    auto catalogue = tool_router();
    OJson tools = OJson::array();
    for (const Tool& t : catalogue->tools()) {
        OJson entry = OJson::object();
        entry["name"] = std::string(t.name);
        entry["description"] = std::string(t.description);
        entry["inputSchema"] = *t.input_schema;
        tools.push_back(std::move(entry));
    }
    OJson r = OJson::object();
    r["tools"] = std::move(tools);
    return r;
}

const std::string& MemoryServer::list_tools_text() {
    static const std::string* text = [] {
        MemoryServer any(nullptr, kTransportHttp);
        return new std::string(json::dump(any.list_tools()));
    }();
    return *text;
}

std::optional<Tool> MemoryServer::find_tool(std::string_view name) const {
    auto catalogue = tool_router();
    const Tool* t = catalogue->find(name);
    if (t == nullptr) return std::nullopt;
    return *t;
}

Reply MemoryServer::call_tool(const Json& params, RequestContext& ctx) const {
    if (!params.is_object())
        return Reply::fail(jsonrpc::kInvalidParams,
                           fmt::format("invalid type: {}, expected a map", describe_found(params)));
    auto name_it = params.find("name");
    if (name_it == params.end()) return Reply::fail(jsonrpc::kInvalidParams, "missing field `name`");
    if (!name_it->is_string())
        return Reply::fail(jsonrpc::kInvalidParams,
                           fmt::format("invalid type: {}, expected a string", describe_found(*name_it)));
    const std::string& name = name_it->get_ref<const std::string&>();
    static const Json kNoArguments = Json::object();
    const Json* args = &kNoArguments;
    auto args_it = params.find("arguments");
    if (args_it != params.end() && !args_it->is_null()) {
        if (!args_it->is_object())
            return Reply::fail(jsonrpc::kInvalidParams,
                               fmt::format("invalid type: {}, expected a map", describe_found(*args_it)));
        args = &*args_it;
    }

    auto catalogue = tool_router();
    const Tool* tool = catalogue->find(name);
    auto task_it = params.find("task");
    if (task_it != params.end() && !task_it->is_null()) {
        // No tool declares task support, and no task is ever kept.
        if (tool != nullptr) return Reply::fail(jsonrpc::kInvalidParams, "Tool does not support task-based invocation");
        log::info(kServerLogTarget, fmt::format("Enqueueing task for tool call: {}", name));
        return Reply::fail(jsonrpc::kInternalError, "Task processing not implemented");
    }
    if (tool == nullptr) return Reply::fail(jsonrpc::kInvalidParams, "tool not found");
    // A call queued behind other writes has waited for the write lock already.
    const WaitedBefore waited(std::chrono::steady_clock::now() - ctx.asked);
    return tool->call(*this, *args);
}

Reply MemoryServer::handle_request(std::string_view method, const Json& params, RequestContext& ctx) const {
    try {
        if (method == "tools/call") return call_tool(params, ctx);
        if (method == "ping") return Reply::ok(OJson::object());
        if (method == "tools/list") return Reply::ok(list_tools());
        if (method == "initialize") {
            if (ctx.peer) {
                MutexLock lock(ctx.peer->mu);
                ctx.peer->client = params;
            }
            OJson info = server_info();
            info["protocolVersion"] = std::string(negotiate(params));
            return Reply::ok(std::move(info));
        }
        if (method == "completion/complete") return Reply::ok(OJson{{"completion", OJson{{"values", OJson::array()}}}});
        if (method == "prompts/list") return Reply::ok(empty_list("prompts"));
        if (method == "resources/list") return Reply::ok(empty_list("resources"));
        if (method == "resources/templates/list") return Reply::ok(empty_list("resourceTemplates"));
        return Reply::fail(jsonrpc::kMethodNotFound, std::string(method));
    } catch (const std::exception& e) {
        return Reply::fail(jsonrpc::kInternalError, e.what());
    } catch (...) {
        return Reply::fail(jsonrpc::kInternalError, "internal error");
    }
}

}  // namespace qv::server
