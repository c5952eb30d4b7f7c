// The one record every session-log reader produces, and what a reader is given.
//
// A ParsedSession holds copies of the log's texts; nothing in it refers back
// to the log. Consumers (the decision extractors, the session commands) read
// only this record, never a log format.
#pragma once

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "corelib/util/json.h"

namespace qv::session {

// Assistant texts shorter than this many bytes are not kept.
inline constexpr size_t kMinAssistantTextBytes = 100;

// One tool call of the assistant.
struct SessionToolCall {
    std::string id;         // the key of its result in tool_results
    std::string name;       // the tool's name
    std::string arguments;  // JSON text, as logged or rendered compactly by the reader
};

// One finished tool step.
struct SessionToolStep {
    std::string tool_name;
    std::string outcome;                   // "success"/"error", or a Grok event's own word
    std::optional<std::string> timestamp;  // the log's time text, when it gives one
};

struct ParsedSession {
    std::vector<SessionToolCall> tool_calls;                   // log order
    std::deque<SessionToolStep> tool_steps;                    // log order, earliest first
    std::vector<std::string> assistant_texts;                  // log order, each >= 100 bytes
    std::unordered_map<std::string, json::Json> tool_results;  // call id -> result; a later one replaces
};

// A session directory (Grok) or one log file of JSON lines (the others). The
// path is used as given; no reader checks an extension.
struct SessionInput {
    enum class Form { Directory, File };
    Form form = Form::File;
    std::filesystem::path path;

    static SessionInput directory(std::filesystem::path p) { return {Form::Directory, std::move(p)}; }
    static SessionInput file(std::filesystem::path p) { return {Form::File, std::move(p)}; }
};

}  // namespace qv::session
