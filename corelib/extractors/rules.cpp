/*
 * Goes through a session's tool calls in order and turns each one that counts into a graded
 * decision and outcome pair. A call is first sorted by its tool name, then joined to its result by
 * call id and to a logged step by tool name alone. The result text and the step's outcome together
 * choose the label and confidence, and the pair goes to write_extracted_pair. The word tables are
 * plain substring lists, so the case of their entries and, for the task tags, the order of their
 * rows decide what matches.
 */
#include "corelib/extractors/rules.h"

#include <array>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "corelib/extractors/decision_writer.h"
#include "corelib/session/steps.h"
#include "corelib/tokens/side_effect_tools.h"
#include "corelib/util/clock.h"
#include "corelib/util/log.h"
#include "corelib/util/text.h"

namespace qv::extractors {

namespace {

using json::Json;

constexpr std::string_view kTarget = "quorvel_core::extractor";
// Formatted through fmt::runtime, so the compiler does not check it: it must keep exactly one
// placeholder for the one argument passed.
constexpr const char* kMsgInsertFailed = "Failed to insert edge: {}";

// Tools whose calls count only when their output shows an error.
constexpr std::array<std::string_view, 15> FAILURE_ONLY_TOOLS = {"run_terminal_command",
                                                                 "Bash",
                                                                 "exec",
                                                                 "exec_command",
                                                                 "read",
                                                                 "Read",
                                                                 "WebSearch",
                                                                 "WebFetch",
                                                                 "update_goal",
                                                                 "update_plan",
                                                                 "kill_command_or_subagent",
                                                                 "list_dir",
                                                                 "List",
                                                                 "search_tool",
                                                                 "use_tool"};

// Sought in each line of the first 200 characters of a failure-only result.
constexpr std::array<std::string_view, 18> LINE_ERROR_MARKERS = {"error[",
                                                                 "error:",
                                                                 "Error:",
                                                                 "ERROR:",
                                                                 "panic:",
                                                                 "thread 'main' panicked",
                                                                 "Traceback (most recent call last)",
                                                                 "exit: 1",
                                                                 "exit code: 1",
                                                                 "Process exited with non-zero",
                                                                 "test failed",
                                                                 "tests failed",
                                                                 "FAILED ",
                                                                 "command not found",
                                                                 "Permission denied",
                                                                 "fatal:",
                                                                 "compilation failed",
                                                                 "could not compile"};

// Sought anywhere in a decision's result.
constexpr std::array<std::string_view, 33> FAILURE_MARKERS = {"error",
                                                              "Error",
                                                              "ERROR",
                                                              "failed",
                                                              "Failed",
                                                              "FAILED",
                                                              "panic",
                                                              "Panic",
                                                              "traceback",
                                                              "Traceback",
                                                              "exception",
                                                              "Exception",
                                                              "denied",
                                                              "Permission denied",
                                                              "not found",
                                                              "No such file",
                                                              "fatal",
                                                              "FATAL",
                                                              "exit: 1",
                                                              "exit code: 1",
                                                              "exit code 1",
                                                              "cannot find",
                                                              "cannot resolve",
                                                              "unresolved",
                                                              "compilation failed",
                                                              "test failed",
                                                              "tests failed",
                                                              "FAILED (",
                                                              "command not found",
                                                              "timeout",
                                                              "timed out",
                                                              "conflict",
                                                              "CONFLICT"};

// Words by which a tool's result confirms what it did (all lower case).
struct Confirmation {
    // Compared with the lower-cased decision, arguments included, so a shell command that mentions
    // "write" also brings this row's words into play.
    std::string_view key;  // sought in the decision
    std::array<std::string_view, 4> words;
    // How many slots of words are filled. The remaining slots are empty views, and an empty view
    // is found in every text, so a count that is too high would make the row match any result.
    size_t count;
};
// Row order does not matter here, since one matching row is enough.
constexpr std::array<Confirmation, 4> TOOL_CONFIRMATIONS = {{
    {"write", {"written", "created", "has been written", "file "}, 4},
    {"search_replace", {"updated", "has been updated", "replaced"}, 3},
    {"run_terminal_command", {"exit:", "stdout", "stderr"}, 3},
    {"spawn_subagent", {"subagent", "completed", "returned"}, 3},
}};

// Task tags, first matching row wins.
struct TagRule {
    // Must be lower case, because task_tag lowers the call before searching it.
    std::array<std::string_view, 3> words;
    size_t count;
    std::string_view tag;
};
// Order decides between overlapping rows: Bash with {"command":"cargo test"} matches both "test"
// and "cargo" and is tagged "testing" because that row comes first. Likewise search_replace is
// "code-edit" through "replace", not "search".
constexpr std::array<TagRule, 6> kTaskTags = {{
    {{"replace", "edit", "write"}, 3, "code-edit"},
    {{"test"}, 1, "testing"},
    {{"build", "cargo", "compile"}, 3, "build"},
    {{"git", "commit", "push"}, 3, "vcs"},
    {{"deploy", "docker"}, 2, "deploy"},
    {{"search", "grep", "find"}, 3, "search"},
}};

// Members preferred as the description of a call's arguments, in order.
constexpr std::array<std::string_view, 5> kPreferredArguments = {"command", "file_path", "target_file",
                                                                 "target_directory", "prompt"};

constexpr size_t kDescriptionChars = 50;
// Used twice: for the part of a failure-only result that is searched for error markers, and for
// the outcome text that is stored.
constexpr size_t kResultHeadChars = 200;
constexpr size_t kMinStepTimeBytes = 19;
// Measured in bytes after trimming. Shorter pieces such as "src" or "ls" turn up in too many
// results to show a link.
constexpr size_t kMinPieceBytes = 4;

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The default count covers the whole array and suits full tables; rows with unused slots must pass
// their own count.
template <class Words>
bool contains_any(std::string_view s, const Words& words, size_t count = std::tuple_size_v<Words>) {
    for (size_t i = 0; i < count; ++i)
        if (contains(s, words[i])) return true;
    return false;
}

enum class CallKind { FailureOnly, Write, Other };

// Matches are case-sensitive substrings of the tool name, so "exec" also covers names that merely
// contain it. The failure-only list is tried first and wins when a name matches both lists.
CallKind classify(std::string_view tool) {
    if (contains_any(tool, FAILURE_ONLY_TOOLS)) return CallKind::FailureOnly;
    if (contains_any(tool, patterns::SIDE_EFFECT_TOOLS)) return CallKind::Write;
    return CallKind::Other;
}

// Whether a line of the result's first 200 characters holds an error marker.
bool head_shows_error(std::string_view result) {
    // The cut is made in characters before the split into lines, so a marker that straddles the
    // 200th character is not found. The views below point into this string, which therefore has to
    // outlive the loop.
    const std::string head = text::take_chars(result, kResultHeadChars);
    std::string_view rest = head;
    for (;;) {
        const size_t lf = rest.find('\n');
        // Without a further line feed lf is npos and substr yields all that is left, so the last
        // line is checked before the loop ends. An empty result is one empty line and gives false.
        std::string_view line = rest.substr(0, lf);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (contains_any(line, LINE_ERROR_MARKERS)) return true;
        if (lf == std::string_view::npos) return false;
        rest.remove_prefix(lf + 1);
    }
}

std::string member_text(const Json& v) { return v.is_string() ? v.get<std::string>() : json::dump(v); }

// The short description of a call's arguments, cut to 50 characters + "...".
std::string describe_arguments(std::string_view arguments) {
    // The raw argument text stays as the description when it is not valid JSON, not an object, or
    // an object without members.
    std::string desc(arguments);
    auto parsed = json::parse(arguments);
    if (parsed.ok() && parsed->is_object() && !parsed->empty()) {
        const Json* chosen = nullptr;
        // The first preferred name that is present wins, whatever the type of its value. With both
        // "file_path" and "command" given, the command is used.
        for (auto name : kPreferredArguments) {
            auto it = parsed->find(name);
            if (it != parsed->end()) {
                chosen = &*it;
                break;
            }
        }
        // Json keeps members in byte order of their names.
        desc = member_text(chosen ? *chosen : parsed->begin().value());
    }
    // Text of exactly 50 characters is kept whole; 51 characters become the first 50 plus the
    // dots.
    if (text::char_count(desc) > kDescriptionChars)
        return fmt::format("{}...", text::take_chars(desc, kDescriptionChars));
    return desc;
}

std::string_view task_tag(std::string_view tool, std::string_view arguments) {
    // The raw arguments are searched too, member names as well as values, so a word in either can
    // set the tag.
    const std::string call = text::to_lower(fmt::format("{} {}", tool, arguments));
    for (const auto& rule : kTaskTags)
        if (contains_any(call, rule.words, rule.count)) return rule.tag;
    return "general";
}

// The session's steps queued per tool name: taking a tool's front step is
// taking the earliest remaining step of that name, without a scan of the
// whole queue per call. The session itself is left as it is.
class StepQueues {
public:
    // Keeps pointers into `steps`, so that deque must outlive this object and stay unmodified.
    explicit StepQueues(const std::deque<session::SessionToolStep>& steps) {
        for (const auto& s : steps) by_tool_[s.tool_name].push_back(&s);
    }
    // Hands out each step at most once and gives null when the tool has no step left. Callers must
    // be ready for null, since a session may log fewer steps than calls.
    const session::SessionToolStep* take(const std::string& tool) {
        auto it = by_tool_.find(tool);
        if (it == by_tool_.end() || it->second.empty()) return nullptr;
        const session::SessionToolStep* step = it->second.front();
        it->second.pop_front();
        return step;
    }

private:
    std::unordered_map<std::string, std::deque<const session::SessionToolStep*>> by_tool_;
};

// Falls back to the current time when there is no step, no timestamp, a timestamp under the
// minimum length, or one that does not parse.
int64_t step_time(const session::SessionToolStep* step) {
    if (step && step->timestamp && step->timestamp->size() >= kMinStepTimeBytes) {
        if (auto secs = clock::parse_rfc3339(*step->timestamp)) return *secs;
    }
    return clock::now_secs();
}

// Slashes, quotes, colons and blanks are not in this set, so a path is split into its directory
// and file names while "main.rs" stays in one piece.
bool is_piece_char(char32_t c) {
    return text::is_alphabetic(c) || text::is_numeric(c) || c == U'-' || c == U'.' || c == U'_';
}

}  // namespace

std::string value_text(const Json& value) { return session::steps::value_text(value); }

// For the decision "write(src/main.rs)" and the result "Updated main.rs", "src" is passed over as
// too short, then "main.rs" is found and the answer is true. Only when no piece matches are the
// confirmation words tried.
bool result_mentions_decision(std::string_view decision, std::string_view result) {
    const std::string d = text::to_lower(decision);
    const std::string r = text::to_lower(result);
    // In a decision built as name(arguments) the first "(" ends the tool name and the last ")"
    // closes the arguments, so brackets inside the arguments stay part of the searched text.
    const size_t open = d.find('(');
    const size_t close = d.rfind(')');
    if (open != std::string::npos && close != std::string::npos && close > open) {
        std::string piece;
        // Tests the piece collected so far and empties it for the next one. The length test has to
        // come first, because an empty piece, as left by two separators in a row, would be found
        // in any result.
        auto check = [&] {
            const bool hit = text::trim(piece).size() >= kMinPieceBytes && contains(r, text::trim(piece));
            piece.clear();
            return hit;
        };
        // Goes by code points rather than bytes, so that a non-ASCII letter is judged as one
        // character and not split in the middle.
        for (char32_t c : text::to_u32(std::string_view(d).substr(open + 1, close - open - 1))) {
            if (is_piece_char(c)) {
                text::append_utf8(piece, c);
            } else if (check()) {
                return true;
            }
        }
        // The last piece has no separator after it, so it is checked here.
        if (check()) return true;
    }
    for (const auto& row : TOOL_CONFIRMATIONS)
        if (contains(d, row.key) && contains_any(r, row.words, row.count)) return true;
    return false;
}

// Calls that are neither skipped nor turned into a decision can exist: a call of the Write kind
// without a result adds to tool_calls only. The counters therefore need not add up to tool_calls.
RuleExtractionStats extract_from_session_rules(const store::CausalStore& store, const session::ParsedSession& session) {
    RuleExtractionStats stats;
    stats.tool_calls = session.tool_calls.size();
    StepQueues steps(session.tool_steps);

    for (const auto& call : session.tool_calls) {
        const CallKind kind = classify(call.name);
        if (kind == CallKind::Other) {
            ++stats.skipped;
            continue;
        }
        auto found = session.tool_results.find(call.id);
        // The missing result is tested before found is dereferenced; swapping the two conditions
        // would read through the end iterator.
        if (kind == CallKind::FailureOnly &&
            (found == session.tool_results.end() || !head_shows_error(value_text(found->second)))) {
            ++stats.skipped;
            continue;
        }
        // Only Write calls can get here without a result, as failure-only calls without one were
        // skipped above.
        if (found == session.tool_results.end()) continue;
        const std::string result = value_text(found->second);

        const std::string decision = fmt::format("{}({})", call.name, describe_arguments(call.arguments));
        const session::SessionToolStep* step = steps.take(call.name);
        const int64_t event_time = step_time(step);
        // The text or the step log is enough on its own, so a result containing "timeout" counts
        // as a failure even if the step's outcome is "success". The whole result is searched, not
        // just the stored head.
        const bool failure =
            contains_any(result, FAILURE_MARKERS) ||
            (step && (step->outcome == "failure" || step->outcome == "timeout" || step->outcome == "error"));
        const bool mentions = result_mentions_decision(decision, result);
        const bool success_step = step && step->outcome == "success";

        std::string_view label;
        double confidence;
        // Failure is checked first and outranks a mention, which then only raises the confidence
        // from 0.65 to 0.8. Without failure, a mention gives 0.5 and no mention 0.3; a successful
        // step lifts these to 0.55 and 0.4.
        if (failure) {
            label = "rule";
            confidence = mentions ? 0.8 : 0.65;
        } else if (mentions) {
            label = "llm_inferred";
            confidence = success_step ? 0.55 : 0.5;
            ++stats.inferred;
        } else {
            label = "temporal";
            confidence = success_step ? 0.4 : 0.3;
        }
        // With the values above, only a failure whose result mentions the decision reaches this
        // bound.
        if (confidence >= 0.7) ++stats.high_confidence;

        const std::string outcome = text::take_chars(result, kResultHeadChars);
        // The tag is taken from the full arguments, not from the shortened description, so words
        // beyond the 50-character cut still count. Designated initializers must stay in the order
        // in which the struct declares its members.
        auto written = write_extracted_pair(store, {.decision = decision,
                                                    .outcome = outcome,
                                                    .task_tag = std::string(task_tag(call.name, call.arguments)),
                                                    .confidence = confidence,
                                                    .discovered_by = label,
                                                    .event_time = event_time});
        if (written.ok()) {
            ++stats.edges_inserted;
        } else {
            log::warn(kTarget, fmt::format(fmt::runtime(kMsgInsertFailed), written.error().to_string()));
        }
        // Counted whether or not the write succeeded, so decisions minus edges_inserted is the
        // number of failed writes.
        ++stats.decisions;
    }
    return stats;
}

}  // namespace qv::extractors
