#include "cli/commands/http/recall_debug.h"

#include <exception>
#include <string>
#include <utility>

#include "cli/server/call_lanes.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops/recall_debug.h"
#include "corelib/observability/probes.h"
#include "corelib/util/json.h"
#include "corelib/util/numbers.h"
#include "corelib/util/url.h"

namespace qv::cli::commands::misc {

namespace http = server::http;

namespace {

constexpr std::string_view kRecallTaskFailed = "recall task failed: ";
constexpr std::string_view kAuditTaskFailed = "audit read task failed: ";

http::Response json_answer(const json::Json& body) {
    return http::json_response(http::HttpStatus::ok, json::dump(body));
}

json::Json error_object(std::string message) { return json::Json{{"error", std::move(message)}}; }

}  // namespace

uint64_t parse_topk(const std::optional<std::string_view>& value) {
    uint64_t topk = kDebugRecallDefaultTopk;
    if (value && !value->empty() && value->front() != '-') {
        if (auto n = num::parse_u64(*value); n.ok()) topk = *n;
    }
    return std::clamp<uint64_t>(topk, 1, kDebugRecallMaxTopk);
}

http::Handler debug_recall_handler(std::shared_ptr<memory::Memory> memory) {
    return [memory = std::move(memory)](http::Request& req) -> http::Outcome {
        auto form = url::form_decode(req.query());
        std::string query = form.count("query") ? std::move(form["query"]) : std::string();
        auto topk_value = form.find("topk");
        uint64_t topk =
            parse_topk(topk_value == form.end() ? std::nullopt : std::optional<std::string_view>(topk_value->second));
        const http::Lane lane = server::is_long_call(query.size()) ? http::Lane::kLong : http::Lane::kShort;
        return http::Deferred{[memory, query = std::move(query), topk] {
                                  try {
                                      return json_answer(memory::ops::recall_debug_answer(*memory, query, topk));
                                  } catch (const std::exception& e) {
                                      return json_answer(error_object(std::string(kRecallTaskFailed) + e.what()));
                                  }
                              },
                              lane};
    };
}

http::Handler debug_recalls_handler(store::CausalStore store) {
    return [store = std::move(store)](http::Request&) -> http::Outcome {
        return http::Deferred{[store] {
            try {
                auto recalls = observability::recent_recalls_json(store, kRecentRecallsLimit);
                if (!recalls.ok()) return json_answer(error_object(recalls.error().to_string()));
                return json_answer(*recalls);
            } catch (const std::exception& e) {
                return json_answer(error_object(std::string(kAuditTaskFailed) + e.what()));
            }
        }};
    };
}

}  // namespace qv::cli::commands::misc
