#include "corelib/llm/extractor_parse.h"

#include <array>
#include <optional>
#include <unordered_set>
#include <vector>

#include "corelib/util/clock.h"
#include "corelib/util/json.h"
#include "corelib/util/text.h"

namespace qv::llm {
namespace {

using json::Json;

constexpr std::string_view kFence = "```";
constexpr std::string_view kJsonTag = "json";

// Member added to every parsed object that repeated one of its keys. Parsed
// text is valid UTF-8, so no real key can be this byte.
const std::string kRepeatedKeyMarker = "\xff";

// Keys of the object wrappers, in the order they are tried.
constexpr std::array<std::string_view, 3> kWrapperKeys = {"items", "memories", "memory"};

// Item fields, in the order of the array form.
enum Field : size_t { kKind, kText, kDate, kSupersedes, kRelation, kDecision, kFieldCount };

std::optional<Field> field_of(std::string_view key) {
    if (key == "kind" || key == "type") return kKind;
    if (key == "text" || key == "content" || key == "description") return kText;
    if (key == "date") return kDate;
    if (key == "supersedes") return kSupersedes;
    if (key == "causal_relation") return kRelation;
    if (key == "decision") return kDecision;
    return std::nullopt;
}

struct RawItem {
    std::string kind;
    std::string text;
    std::optional<Json> date;        // null counts as absent
    std::optional<Json> supersedes;  // null counts as absent
    std::optional<std::string> causal_relation;
    std::optional<std::string> decision;
};

// How repeated keys inside one item object are taken.
enum class Repeats { Refuse, LastWins };

// One JSON value; objects that repeat an item field's key keep its last value
// and carry the marker member. Nothing when the text is not exactly one value.
std::optional<Json> parse_marked(std::string_view text) {
    std::vector<std::unordered_set<std::string>> open;
    std::vector<bool> repeated;
    auto hook = [&](Json::parse_event_t ev, Json& parsed) {
        switch (ev) {
            case Json::parse_event_t::object_start:
                open.emplace_back();
                repeated.push_back(false);
                break;
            case Json::parse_event_t::key: {
                // Only a repeated item field counts; other members are skipped whole.
                const auto& key = parsed.get_ref<const std::string&>();
                if (!open.empty() && field_of(key) && !open.back().insert(key).second) repeated.back() = true;
                break;
            }
            case Json::parse_event_t::object_end:
                if (!open.empty()) {
                    if (repeated.back() && parsed.is_object()) parsed[kRepeatedKeyMarker] = true;
                    open.pop_back();
                    repeated.pop_back();
                }
                break;
            default: break;
        }
    };
    auto parsed = json::parse_with_hook(text, hook);
    if (!parsed.ok()) return std::nullopt;
    return std::move(parsed).value();
}

// Stores one field value; false when its type makes the item unreadable.
bool set_field(RawItem& item, Field f, const Json& v) {
    switch (f) {
        case kKind:
        case kText:
            if (!v.is_string()) return false;
            (f == kKind ? item.kind : item.text) = v.get<std::string>();
            return true;
        case kDate:
        case kSupersedes:
            if (!v.is_null()) (f == kDate ? item.date : item.supersedes) = v;
            return true;
        case kRelation:
        case kDecision:
            if (v.is_null()) return true;
            if (!v.is_string()) return false;
            (f == kRelation ? item.causal_relation : item.decision) = v.get<std::string>();
            return true;
        case kFieldCount: break;
    }
    return false;
}

std::optional<RawItem> read_item(const Json& v, Repeats repeats) {
    RawItem item;
    if (v.is_object()) {
        if (repeats == Repeats::Refuse && v.contains(kRepeatedKeyMarker)) return std::nullopt;
        std::array<bool, kFieldCount> seen{};
        for (auto it = v.begin(); it != v.end(); ++it) {
            auto f = field_of(it.key());
            if (!f) continue;
            if (seen[*f]) return std::nullopt;  // two keys of one field
            seen[*f] = true;
            if (!set_field(item, *f, it.value())) return std::nullopt;
        }
        return item;
    }
    if (v.is_array()) {
        if (v.size() > kFieldCount) return std::nullopt;
        for (size_t i = 0; i < v.size(); ++i) {
            if (!set_field(item, static_cast<Field>(i), v[i])) return std::nullopt;
        }
        return item;
    }
    return std::nullopt;
}

// Every element of an array as an item; nothing when one is unreadable.
std::optional<std::vector<RawItem>> read_items(const Json& v, Repeats repeats) {
    if (!v.is_array()) return std::nullopt;
    std::vector<RawItem> out;
    for (const auto& e : v) {
        auto item = read_item(e, repeats);
        if (!item) return std::nullopt;
        out.push_back(std::move(*item));
    }
    return out;
}

// The value as a wrapper object, a lone item or an array, repeated keys
// keeping their last value.
std::optional<std::vector<RawItem>> read_loose(const Json& v) {
    if (!v.is_object()) return read_items(v, Repeats::LastWins);
    for (auto key : kWrapperKeys) {
        auto it = v.find(std::string(key));
        if (it == v.end()) continue;
        if (auto items = read_items(*it, Repeats::LastWins)) return items;
    }
    auto item = read_item(v, Repeats::LastWins);
    if (!item) return std::nullopt;
    return std::vector<RawItem>{std::move(*item)};
}

// Every complete top-level {...} span that reads as an item.
std::vector<RawItem> salvage(std::string_view text) {
    std::vector<RawItem> out;
    json::for_each_object_span(text, [&out](std::string_view span) {
        if (auto v = parse_marked(span)) {
            if (auto item = read_item(*v, Repeats::Refuse)) out.push_back(std::move(*item));
        }
        return true;
    });
    return out;
}

std::vector<RawItem> read_reply(std::string_view text) {
    if (auto v = parse_marked(text)) {
        if (auto items = read_items(*v, Repeats::Refuse)) return std::move(*items);
        if (auto items = read_loose(*v)) return std::move(*items);
    }
    return salvage(text);
}

std::optional<CausalRelation> relation_of(const std::optional<std::string>& word) {
    if (!word) return std::nullopt;
    const std::string w = text::to_lower(text::trim(*word));
    if (w == "caused") return CausalRelation::Caused;
    if (w == "enabled") return CausalRelation::Enabled;
    if (w == "prevented") return CausalRelation::Prevented;
    if (w == "associated" || w == "correlated" || w == "co_occurrence" || w == "co-occurrence") {
        return CausalRelation::CoOccurrence;
    }
    return std::nullopt;
}

MemoryKind kind_of(const std::string& word) {
    const std::string w = text::to_lower(text::trim(word));
    if (w == "preference") return MemoryKind::Preference;
    if (w == "lesson") return MemoryKind::Lesson;
    if (w == "event") return MemoryKind::Event;
    if (w == "causal") return MemoryKind::Causal;
    return MemoryKind::Fact;
}

bool is_date(const std::string& s) { return clock::parse_date(s).has_value(); }

std::optional<ExtractedMemory> normalise(RawItem raw, const std::optional<std::string>& fallback_date) {
    ExtractedMemory m;
    m.text = text::trim(raw.text);
    if (m.text.empty()) return std::nullopt;

    if (raw.date && raw.date->is_string()) {
        std::string d = text::trim(raw.date->get<std::string>());
        if (is_date(d)) m.date = std::move(d);
    }
    if (!m.date) m.date = fallback_date;

    if (raw.supersedes && raw.supersedes->is_string()) {
        std::string s = text::trim(raw.supersedes->get<std::string>());
        if (!s.empty() && s != "null") m.supersedes = std::move(s);
    }

    m.causal_relation = relation_of(raw.causal_relation);
    m.kind = m.causal_relation ? MemoryKind::Causal : kind_of(raw.kind);

    if (raw.decision && !raw.decision->empty()) m.decision = std::move(raw.decision);
    return m;
}

}  // namespace

std::string strip_reply_fence(std::string_view reply) {
    std::string s = text::trim(reply);
    if (!text::starts_with(s, kFence)) return s;
    std::string_view v(s);
    v.remove_prefix(kFence.size());
    if (text::starts_with(v, kJsonTag)) v.remove_prefix(kJsonTag.size());
    std::string rest = text::trim(v);  // the end is already trimmed
    std::string_view r(rest);
    if (text::ends_with(r, kFence)) r.remove_suffix(kFence.size());
    return text::trim(r);
}

std::vector<ExtractedMemory> parse_memories(std::string_view reply, std::string_view session_date) {
    std::optional<std::string> fallback_date;
    if (std::string d = text::trim(session_date); is_date(d)) fallback_date = std::move(d);

    std::vector<ExtractedMemory> out;
    std::unordered_set<std::string> seen;
    for (auto& raw : read_reply(strip_reply_fence(reply))) {
        auto m = normalise(std::move(raw), fallback_date);
        if (!m || !seen.insert(text::to_lower(m->text)).second) continue;
        out.push_back(std::move(*m));
    }
    return out;
}

}  // namespace qv::llm
