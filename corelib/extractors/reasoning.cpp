/*
 * Mines a session's assistant messages for decisions and their reasoning with a language model and
 * stores each pair as a causal edge. Every message that is long enough costs one extraction
 * request; its reply is unwrapped, freed of code fences and parsed strictly, and each decision
 * found is then put before a judge that sets its confidence or rejects it. Messages are handled
 * one after another, and errors are logged or absorbed into the statistics, so the caller gets a
 * result even when every request failed.
 */
#include "corelib/extractors/reasoning.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "corelib/extractors/decision_writer.h"
#include "corelib/extractors/reasoning_prompt.h"
#include "corelib/llm/json_kind.h"
#include "corelib/llm/judges.h"
#include "corelib/util/clock.h"
#include "corelib/util/http_client.h"
#include "corelib/util/json.h"
#include "corelib/util/log.h"
#include "corelib/util/text.h"

namespace qv::extractors {

namespace {

using json::Json;
using json::OJson;

constexpr std::string_view kTarget = "quorvel_core::reasoning_extractor";
constexpr const char* kMsgExtractionFailed = "LLM extraction failed: {}";
constexpr const char* kMsgInsertFailed = "Insert failed: {}";
constexpr const char* kMsgStatus = "LLM API status {}";
constexpr std::string_view kJsonFence = "```json";
constexpr std::string_view kFence = "```";

Error invalid_type(const Json& j, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", llm::detail::describe(j), expected));
}

// An element is an object with the two texts; anything else (an array of
// them included) fails the whole reply.
Result<ExtractedDecision> read_decision(const Json& e) {
    if (!e.is_object()) return invalid_type(e, "struct ExtractedDecision");
    ExtractedDecision out;
    // The fields are checked in this order, so an empty object is reported as missing `decision`,
    // not `reasoning`.
    for (auto [name, slot] : {std::pair{"decision", &out.decision}, std::pair{"reasoning", &out.reasoning}}) {
        auto it = e.find(name);
        if (it == e.end()) return Error(fmt::format("missing field `{}`", name));
        if (!it->is_string()) return invalid_type(*it, "a string");
        *slot = it->get<std::string>();
    }
    return out;
}

// The first choice's message content, or "[]" when the reply has none.
std::string reply_content(const Json& body) {
    // Each unexpected shape yields "[]", which read_decisions turns into an empty list. Such a
    // reply therefore counts as a message without decisions and not as an LLM error.
    if (!body.is_object()) return "[]";
    auto choices = body.find("choices");
    if (choices == body.end() || !choices->is_array() || choices->empty()) return "[]";
    const Json& first = (*choices)[0];
    if (!first.is_object()) return "[]";
    auto message = first.find("message");
    if (message == first.end() || !message->is_object()) return "[]";
    auto content = message->find("content");
    if (content == message->end() || !content->is_string()) return "[]";
    return content->get<std::string>();
}

// One extraction exchange: the decisions of the model's reply.
Result<std::vector<ExtractedDecision>> request_decisions(http::Client& client, const std::string& url,
                                                         const llm::LlmSettings& settings, std::string_view message) {
    // Length is measured in characters, not bytes, so the cut cannot split a multi-byte character.
    // A text of exactly kMaxMessageChars goes out whole; a longer one gets three dots on top of
    // the limit.
    std::string user = text::char_count(message) > kMaxMessageChars
                           ? fmt::format("{}...", text::take_chars(message, kMaxMessageChars))
                           : std::string(message);
    http::Request req;
    req.url = url;
    req.bearer = settings.key;
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = reasoning_request_body(settings.model, user);
    QV_TRY(resp, client.post(req));
    if (!resp.success()) return Error(fmt::format(kMsgStatus, http::status_text(resp.status)));
    // A body that is not JSON is an error here, unlike valid JSON of another shape, which
    // reply_content accepts as empty.
    auto body = json::parse(resp.body);
    if (!body.ok()) return http::decode_error(body.error().to_string());
    return read_decisions(strip_reply_fences(reply_content(*body)));
}

}  // namespace

std::string reasoning_request_body(std::string_view model, std::string_view user_text) {
    OJson messages = OJson::array();
    for (auto [role, content] : {std::pair{"system", REASONING_EXTRACTION_PROMPT}, std::pair{"user", user_text}}) {
        OJson m = OJson::object();
        // Keys are written in the order they are inserted, so `content` comes before `role` in the
        // request text.
        m["content"] = std::string(content);
        m["role"] = role;
        messages.push_back(std::move(m));
    }
    OJson body = OJson::object();
    body["model"] = std::string(model);
    body["messages"] = std::move(messages);
    body["max_tokens"] = kReasoningMaxTokens;
    body["temperature"] = 0.0;  // written "0.0"
    return json::dump(body);
}

// The longer fence has to be stripped first: removing the bare backticks from "```json" would
// leave the word "json" in front of the array. A reply of "```json", "[]" and "```" on three lines
// loses both fences, then the line breaks, and ends as "[]".
std::string strip_reply_fences(std::string_view reply) {
    while (text::starts_with(reply, kJsonFence)) reply.remove_prefix(kJsonFence.size());
    while (text::starts_with(reply, kFence)) reply.remove_prefix(kFence.size());
    while (text::ends_with(reply, kFence)) reply.remove_suffix(kFence.size());
    return text::trim(reply);
}

Result<std::vector<ExtractedDecision>> read_decisions(std::string_view text) {
    QV_TRY(parsed, json::parse_strict_fields(text, {"decision", "reasoning"}));
    if (!parsed.is_array()) return invalid_type(parsed, "a sequence");
    std::vector<ExtractedDecision> out;
    // All or nothing: one bad element returns its error and discards the decisions already read
    // from this reply.
    for (const auto& e : parsed) {
        QV_TRY(d, read_decision(e));
        out.push_back(std::move(d));
    }
    return out;
}

ReasoningExtractionStats extract_decisions(const store::CausalStore& store, const session::ParsedSession& session,
                                           const llm::LlmSettings& settings, uint64_t max_messages) {
    ReasoningExtractionStats stats;
    // The minimum is taken in 64 bits and cannot exceed the vector's size, so the cast loses
    // nothing. The count covers the messages looked at, including those skipped below for being
    // too short.
    const size_t taken = static_cast<size_t>(std::min<uint64_t>(max_messages, session.assistant_texts.size()));
    stats.messages_scanned = taken;

    std::string api = settings.api;
    while (!api.empty() && api.back() == '/') api.pop_back();
    const std::string url = fmt::format("{}/chat/completions", api);
    http::ClientOptions options;
    // The cap is 2147483 seconds, which as 2147483000 milliseconds still fits a signed 32-bit
    // integer.
    const auto secs = std::min<uint64_t>(llm::http_timeout_secs(), std::numeric_limits<int32_t>::max() / 1000);
    options.timeout = std::chrono::seconds(secs);
    // One client serves all extraction requests of this call.
    http::Client client(options);

    for (size_t i = 0; i < taken; ++i) {
        const std::string& message = session.assistant_texts[i];
        if (message.size() < session::kMinAssistantTextBytes) continue;
        // Counts extraction requests, failed ones included; the judge's calls are not part of it.
        ++stats.llm_calls;
        auto decisions = request_decisions(client, url, settings, message);
        if (!decisions.ok()) {
            log::warn(kTarget, fmt::format(kMsgExtractionFailed, decisions.error().to_string()));
            ++stats.llm_errors;
            continue;
        }
        if (decisions->empty()) continue;
        // Raised before judging, so a message counts even if the judge then rejects all its
        // decisions.
        ++stats.messages_with_decisions;
        for (const auto& d : *decisions) {
            ++stats.decisions_extracted;
            // Stays in force when the judge fails: the decision is then stored with this value
            // instead of being lost.
            double confidence = kUnjudgedConfidence;
            auto judged = llm::judge_lesson(settings, d.decision, d.reasoning);
            if (judged.ok()) {
                // Only a confidence strictly below the minimum is dropped; one equal to it is
                // stored. A dropped decision stays in decisions_extracted, which can therefore
                // exceed edges_inserted without any insert having failed.
                if (judged->confidence < kMinJudgedConfidence) continue;
                confidence = judged->confidence;
            }
            // Relation and discovered_by are left at the defaults of ExtractedPair, "caused" and
            // "llm_inferred".
            auto written = write_extracted_pair(store, {.decision = d.decision,
                                                        .outcome = d.reasoning,
                                                        .task_tag = "reasoning",
                                                        .confidence = confidence,
                                                        .event_time = clock::now_secs()});
            if (written.ok()) {
                ++stats.edges_inserted;
            } else {
                log::warn(kTarget, fmt::format(kMsgInsertFailed, written.error().to_string()));
            }
        }
    }
    return stats;
}

}  // namespace qv::extractors
