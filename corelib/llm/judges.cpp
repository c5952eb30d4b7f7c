/*
 * Asks a chat model for short verdicts on decisions and their outcomes and turns its JSON answers
 * into typed results. Each judge function formats a user text, sends it with its own prompt
 * constant and passes the answer to the matching read function, all of which share read_record. An
 * answer that can't be read comes back as an error quoting the raw text. The narrative function
 * has no reading step and hands back the chat result directly. No state is kept between calls.
 */
#include "corelib/llm/judges.h"

#include <cmath>

#include <fmt/format.h>

#include "corelib/llm/chat.h"
#include "corelib/llm/json_kind.h"
#include "corelib/llm/prompts.h"
#include "corelib/util/json.h"
#include "corelib/util/text.h"

namespace qv::llm {
namespace {

using json::Json;

Error invalid_type(const Json& j, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", detail::describe(j), expected));
}

Error invalid_length(size_t n, std::string_view expected) {
    return Error(fmt::format("invalid length {}, expected {}", n, expected));
}

// Reads an answer of one required field (`first`, checked by `is_first`) and an
// optional string `second`, as an object or as the array form.
template <class IsFirst>
Result<std::pair<Json, std::string>> read_record(std::string_view answer, const char* record, const char* first,
                                                 const char* first_type, IsFirst is_first, const char* second) {
    // Only the record's own members may not repeat; others are skipped.
    auto parsed =
        second ? json::parse_strict_fields(answer, {first, second}) : json::parse_strict_fields(answer, {first});
    if (!parsed) return parsed.error();
    const Json& j = *parsed;
    // Without a second field the array form may hold one element only, which also keeps the
    // two-element branch below from running for such records.
    const size_t max_len = second ? 2 : 1;
    const std::string expected_len =
        second ? fmt::format("struct {} with 2 elements", record) : fmt::format("struct {} with 1 element", record);
    // The array form is positional: [true, "why"] gives the first field true and the second "why",
    // while [true] leaves the second empty. The length check must come first, since j[0] needs a
    // non-empty array.
    if (j.is_array()) {
        if (j.empty() || j.size() > max_len) return invalid_length(j.size(), expected_len);
        if (!is_first(j[0])) return invalid_type(j[0], first_type);
        std::string rest;
        if (j.size() == 2) {
            if (!j[1].is_string()) return invalid_type(j[1], "a string");
            rest = j[1].get<std::string>();
        }
        return std::pair{j[0], std::move(rest)};
    }
    // A bare scalar ends here, so an answer of just "positive" in quotes is a type error and not a
    // polarity.
    if (!j.is_object()) return invalid_type(j, fmt::format("struct {}", record));
    auto f = j.find(first);
    if (f == j.end()) return Error(fmt::format("missing field `{}`", first));
    if (!is_first(*f)) return invalid_type(*f, first_type);
    std::string rest;
    // A missing second field is accepted as an empty string, but one that is present must be a
    // string; an explicit null is refused.
    if (second) {
        if (auto s = j.find(second); s != j.end()) {
            if (!s->is_string()) return invalid_type(*s, "a string");
            rest = s->get<std::string>();
        }
    }
    return std::pair{*f, std::move(rest)};
}

Error parse_failure(const char* what, const Error& reader, std::string_view raw) {
    return Error(fmt::format("{}: {}\nRaw: {}", what, reader.to_string(), raw));
}

}  // namespace

// Checks only that the field is a string; judge_polarity decides which words are allowed.
Result<std::string> read_polarity(std::string_view answer) {
    QV_TRY(rec, read_record(
                    answer, "PolarityJudgment", "polarity", "a string", [](const Json& v) { return v.is_string(); },
                    nullptr));
    return rec.first.get<std::string>();
}

// The verdict must be a JSON boolean: the string "true" or the number 1 is an error, not a yes.
Result<SupersessionVerdict> read_supersession(std::string_view answer) {
    QV_TRY(rec, read_record(
                    answer, "SupersessionVerdict", "supersedes", "a boolean",
                    [](const Json& v) { return v.is_boolean(); }, "reasoning"));
    return SupersessionVerdict{rec.first.get<bool>(), std::move(rec.second)};
}

// Out-of-range numbers are pulled to the nearest bound instead of failing: 1.7 becomes 1.0 and
// -0.2 becomes 0.0. A confidence given as a string is still an error.
Result<CausalJudgment> read_lesson_judgment(std::string_view answer) {
    QV_TRY(rec, read_record(
                    answer, "CausalJudgment", "confidence", "f64", [](const Json& v) { return v.is_number(); },
                    "reasoning"));
    // Integers pass the number check too, so an answer of 1 is read as 1.0.
    double c = rec.first.get<double>();
    // Stored as an edge confidence, which must stay within [0, 1].
    c = std::isnan(c) ? 0.0 : std::fmin(1.0, std::fmax(0.0, c));
    return CausalJudgment{c, std::move(rec.second)};
}

Result<std::string> judge_polarity(const LlmSettings& settings, std::string_view decision, std::string_view outcome) {
    const std::string user = fmt::format("Decision: {}\nOutcome: {}\n\nJudge the outcome polarity.", decision,
                                         text::take_chars(outcome, kJudgedOutcomeChars));
    QV_TRY(answer, chat_with_timeout(settings, kPolarityJudgePrompt, user, 100, 0.0f));
    auto word = read_polarity(answer);
    if (!word) return parse_failure("Failed to parse LLM polarity", word.error(), answer);
    const std::string& w = *word;
    // The comparison is exact, with no trimming or case folding, so "Positive" is refused. Callers
    // therefore see only these four spellings.
    if (w != "positive" && w != "negative" && w != "mixed" && w != "neutral")
        return Error(fmt::format("LLM returned unknown polarity: {}", w));
    return std::move(word).value();
}

// The reply is free text, so no JSON is expected, and the caller picks the temperature where the
// judges fix it at 0.
Result<std::string> reconstruct_lesson_narrative(const LlmSettings& settings, std::string_view topic,
                                                 std::string_view edges, float temperature) {
    const std::string user = fmt::format("Topic: {}\n\nCausal edges:\n{}", topic, edges);
    return chat_with_timeout(settings, kLessonNarrativePrompt, user, 400, temperature);
}

Result<SupersessionVerdict> judge_supersession(const LlmSettings& settings, std::string_view old_decision,
                                               std::string_view old_outcome, std::string_view new_decision,
                                               std::string_view new_outcome) {
    // Each of the four texts is cut separately, so a long old outcome can't crowd out the new
    // evidence.
    const std::string user = fmt::format(
        "OLD lesson:\n  decision: {}\n  outcome: {}\n\nNEW evidence:\n  decision: {}\n  outcome: {}\n\n"
        "Does the new evidence supersede the old lesson?",
        text::take_chars(old_decision, kResolverTextChars), text::take_chars(old_outcome, kResolverTextChars),
        text::take_chars(new_decision, kResolverTextChars), text::take_chars(new_outcome, kResolverTextChars));
    QV_TRY(answer, chat_with_timeout(settings, kUpdateResolverPrompt, user, 120, 0.0f));
    auto verdict = read_supersession(answer);
    if (!verdict) return parse_failure("Failed to parse supersession verdict", verdict.error(), answer);
    return verdict;
}

Result<CausalJudgment> judge_lesson(const LlmSettings& settings, std::string_view decision, std::string_view outcome) {
    const std::string user = fmt::format("Decision: {}\nOutcome: {}\n\nJudge the causal confidence.", decision,
                                         text::take_chars(outcome, kJudgedOutcomeChars));
    QV_TRY(answer, chat_with_timeout(settings, kLessonJudgePrompt, user, 100, 0.0f));
    auto judgment = read_lesson_judgment(answer);
    // Reached for malformed JSON, a missing confidence or a wrong type, but not for a number
    // outside the range, which the reader has already clamped.
    if (!judgment) return parse_failure("Failed to parse LLM judgment", judgment.error(), answer);
    return judgment;
}

}  // namespace qv::llm
