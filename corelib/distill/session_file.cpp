#include "corelib/distill/session_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "corelib/util/files.h"
#include "corelib/util/fnv.h"
#include "corelib/util/json.h"
#include "corelib/util/text.h"

namespace qv::cli::commands {

namespace {

constexpr std::string_view kDefaultSpeaker = "user";
constexpr std::string_view kSessionExtension = ".json";

constexpr std::string_view kNotUtf8 = "file is not valid UTF-8";
constexpr std::string_view kUnreadable = "⚠️ {}: {}\n";
constexpr std::string_view kMissingDate = "missing 'date'";
constexpr std::string_view kMissingTurns = "missing 'turns' array";
constexpr std::string_view kSkippedTurns = "⚠️ {}: skipped {} malformed turn(s)\n";
constexpr std::string_view kReadDir = "read dir {}";

std::string string_or(const json::Json& value, std::string_view fallback) {
    return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

std::string member_or(const json::Json& object, const char* name, std::string_view fallback) {
    const auto it = object.find(name);
    return it == object.end() ? std::string(fallback) : string_or(*it, fallback);
}

// A turn of either form; nothing for a malformed one.
std::optional<store::SessionTurn> read_turn(const json::Json& turn) {
    if (turn.is_array() && turn.size() >= 2)
        return store::SessionTurn{string_or(turn[0], kDefaultSpeaker), string_or(turn[1], "")};
    if (turn.is_object())
        return store::SessionTurn{member_or(turn, "speaker", kDefaultSpeaker), member_or(turn, "message", "")};
    return std::nullopt;
}

}  // namespace

Result<SessionFile> read_session_file(const std::filesystem::path& path, std::ostream& err) {
    QV_TRY(bytes, files::read_file(path));
    if (!text::is_valid_utf8(bytes)) return Error(std::string(kNotUtf8));
    QV_TRY(value, json::parse(bytes));
    const auto date = value.is_object() ? value.find("date") : value.end();
    if (!value.is_object() || date == value.end() || !date->is_string()) return Error(std::string(kMissingDate));
    const auto turns = value.find("turns");
    if (turns == value.end() || !turns->is_array()) return Error(std::string(kMissingTurns));

    SessionFile out;
    out.date = date->get<std::string>();
    size_t skipped = 0;
    for (const auto& turn : *turns) {
        if (auto read = read_turn(turn)) {
            out.turns.push_back(std::move(*read));
        } else {
            ++skipped;
        }
    }
    if (skipped > 0) err << fmt::format(kSkippedTurns, path.string(), skipped);
    return out;
}

std::optional<SessionFile> read_session_or_report(const std::filesystem::path& path, std::ostream& err) {
    auto session = read_session_file(path, err);
    if (session.ok()) return std::move(session).value();
    err << fmt::format(kUnreadable, path.string(), session.error().to_string());
    return std::nullopt;
}

Result<std::vector<std::filesystem::path>> session_files(const std::filesystem::path& arg) {
    std::error_code ec;
    if (!std::filesystem::is_directory(arg, ec)) return std::vector<std::filesystem::path>{arg};
    std::vector<std::filesystem::path> out;
    std::filesystem::directory_iterator it(arg, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (it->path().extension() == kSessionExtension) out.push_back(it->path());
    }
    if (ec) return Error(ec.message()).context(fmt::format(kReadDir, arg.string()));
    std::sort(out.begin(), out.end());
    return out;
}

int64_t session_id(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
    if (ec) canonical = std::filesystem::absolute(path, ec);
    if (ec) canonical = path;
    return static_cast<int64_t>(hash::fnv1a64(canonical.native()) >> 1);
}

std::vector<llm::ChatMessage> conversation(const SessionFile& session) {
    std::vector<llm::ChatMessage> out;
    out.reserve(session.turns.size());
    for (const auto& t : session.turns) out.push_back(llm::ChatMessage{t.speaker, t.text});
    return out;
}

}  // namespace qv::cli::commands
