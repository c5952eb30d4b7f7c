// The JSON form of the memory operations' argument records
// (corelib/memory/params.h): a tools/call "arguments" object decoded into a
// record, and the record's input schema (JSON Schema draft 2020-12), both by
// walking the record's field table. Decoding reasons read "invalid type:
// {found}, expected {kind}", "invalid value: ...", "missing field `{name}`".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/server/jsonrpc.h"
#include "corelib/memory/params.h"
#include "corelib/util/result.h"

namespace qv::server {

inline constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

// Renders a JSON value the way decoding errors name what was found:
// "null", "boolean `true`", "integer `5`", "floating point `2.5`",
// "string \"yes\"", "sequence", "map".
std::string describe_found(const jsonrpc::Json& v);

// One JSON value as the native value of a field's kind; the error is the
// reason. A count takes 0..2^64-1, an identifier -2^63..2^63-1 (numbers with a
// fraction or an exponent are no integers), a number any JSON number.
Status read_value(const jsonrpc::Json& v, std::string& out);
Status read_value(const jsonrpc::Json& v, uint64_t& out);
Status read_value(const jsonrpc::Json& v, int64_t& out);
Status read_value(const jsonrpc::Json& v, double& out);
Status read_value(const jsonrpc::Json& v, bool& out);
Status read_value(const jsonrpc::Json& v, std::vector<int64_t>& out);

// The reason "missing field `{name}`".
Error missing_field(const char* name);

namespace detail {

// Null reads as left out for every field that is not required.
template <class T>
Status read_member(const jsonrpc::Json& v, memory::ops::Presence presence, T& member) {
    if (v.is_null() && presence != memory::ops::Presence::kRequired) return Status::Ok();
    return read_value(v, member);
}

template <class T>
Status read_member(const jsonrpc::Json& v, memory::ops::Presence /*always kOptional*/, std::optional<T>& member) {
    if (v.is_null()) return Status::Ok();
    return read_value(v, member.emplace());
}

}  // namespace detail

// Decodes a tools/call "arguments" object into `rec` by R's field table.
// Members are visited in byte order of their names (the object's own
// order); unknown names are skipped unread; the first failing member wins
// over a missing required field.
template <class R>
Status decode_record(const jsonrpc::Json& args, R& rec) {
    static constexpr auto kFields = R::fields();
    std::array<bool, kFields.size()> seen{};
    for (auto it = args.begin(); it != args.end(); ++it) {
        const std::string& key = it.key();
        for (size_t i = 0; i < kFields.size(); ++i) {
            const memory::ops::Field<R>& f = kFields[i];
            if (key != f.name) continue;
            Status s = std::visit([&](auto member) { return detail::read_member(it.value(), f.presence, rec.*member); },
                                  f.member);
            if (!s.ok()) return s;
            seen[i] = true;
            break;
        }
    }
    for (size_t i = 0; i < kFields.size(); ++i) {
        if (kFields[i].presence == memory::ops::Presence::kRequired && !seen[i]) return missing_field(kFields[i].name);
    }
    return Status::Ok();
}

// The property schema of one field: "description", the kind's members
// ("format", "items", "minimum") and "type", one name when required, else
// the name and "null".
jsonrpc::Json property_schema(memory::ops::ArgKind kind, memory::ops::Presence presence, std::string_view description);

// R's input schema: "$schema", "properties" (one per field), "required" (the
// required fields in field order, only when there are any) and "type"
// "object"; members sort by name when written.
template <class R>
jsonrpc::Json record_schema() {
    jsonrpc::Json props = jsonrpc::Json::object();
    jsonrpc::Json required = jsonrpc::Json::array();
    for (const auto& f : R::fields()) {
        props[f.name] = property_schema(f.kind(), f.presence, f.description);
        if (f.presence == memory::ops::Presence::kRequired) required.push_back(f.name);
    }
    jsonrpc::Json root = jsonrpc::Json::object();
    root["$schema"] = std::string(kSchemaDialect);
    root["properties"] = std::move(props);
    if (!required.empty()) root["required"] = std::move(required);
    root["type"] = "object";
    return root;
}

}  // namespace qv::server
