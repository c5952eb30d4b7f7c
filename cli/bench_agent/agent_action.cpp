#include "cli/bench_agent/agent_action.h"

#include <optional>

#include <fmt/format.h>

#include "corelib/util/json.h"
#include "corelib/util/text.h"

namespace qv::cli::bench_agent {
namespace {

constexpr std::string_view kNoObject = "no JSON object found";
constexpr size_t kRecentCommands = 4;
constexpr uint64_t kBlockedRepeat = 3;

// The first "{" through the "}" that closes it, or nothing. Quotes before
// that brace are prose, not strings: the scan starts at the brace.
std::optional<std::string_view> first_object(std::string_view s) {
    const size_t start = s.find('{');
    if (start == std::string_view::npos) return std::nullopt;
    std::optional<std::string_view> found;
    json::for_each_object_span(s.substr(start), [&found](std::string_view span) {
        found = span;
        return false;
    });
    return found;
}

std::optional<std::string> string_member(const json::Json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

Result<AgentAction> parse_action(std::string_view reply) {
    std::string text = text::trim(reply);
    std::string_view v = text;
    if (text::starts_with(v, "```json")) {
        v.remove_prefix(7);
    } else if (text::starts_with(v, "```")) {
        v.remove_prefix(3);
    }
    if (text::ends_with(v, "```")) v.remove_suffix(3);
    const std::string body = text::trim(v);

    const auto object = first_object(body);
    if (!object) return Error(std::string(kNoObject));
    auto parsed = json::parse(*object);
    if (!parsed) return Error("invalid JSON: " + parsed.error().to_string());
    const auto& j = *parsed;
    const auto action = j.is_object() ? string_member(j, "action") : std::nullopt;
    if (!action) return Error("missing \"action\" field");

    if (*action == "run_command") {
        auto cmd = string_member(j, "cmd");
        if (!cmd) return Error("run_command missing \"cmd\"");
        return AgentAction(RunCommand{std::move(*cmd)});
    }
    if (*action == "finish" || *action == "finish_task") return AgentAction(Finish{});
    if (*action == "search_memory") {
        auto query = string_member(j, "query");
        if (!query) return Error("search_memory missing \"query\"");
        return AgentAction(SearchMemory{std::move(*query)});
    }
    if (*action == "record_memory") {
        auto decision = string_member(j, "decision");
        auto outcome = string_member(j, "outcome");
        if (!decision || !outcome) return Error("record_memory missing \"decision\"/\"outcome\"");
        return AgentAction(RecordMemory{std::move(*decision), std::move(*outcome)});
    }
    if (*action == "intervention_query") {
        auto query = string_member(j, "query");
        if (!query) return Error("intervention_query missing \"query\"");
        return AgentAction(InterventionQuery{std::move(*query)});
    }
    return Error(fmt::format("unknown action: {}", *action));
}

bool LoopDetector::observe(std::string_view command) {
    auto words = text::split_whitespace(command);
    size_t first = 0;
    while (first < words.size() && words[first].find('=') != std::string::npos && words[first][0] != '-') ++first;
    std::string normalised;
    for (size_t i = first; i < words.size(); ++i) {
        if (i > first) normalised += ' ';
        normalised += words[i];
    }
    if (!recent_.empty() && recent_.back() == normalised) {
        ++repeats_;
        return repeats_ >= kBlockedRepeat;
    }
    recent_.push_back(std::move(normalised));
    if (recent_.size() > kRecentCommands) recent_.pop_front();
    repeats_ = 1;
    return false;
}

}  // namespace qv::cli::bench_agent
