#include "cli/server/sync/storage.h"

#include <cstdlib>
#include <system_error>

#include "cli/server/http_auth/bearer.h"
#include "corelib/config/config.h"
#include "corelib/util/digest.h"
#include "corelib/util/env.h"
#include "corelib/util/files.h"
#include "corelib/util/striped_mutex.h"
#include "corelib/util/text.h"

namespace qv::server::sync {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxAgentIdBytes = 64;
constexpr std::string_view kDigestPrefix = "sha256:";
constexpr size_t kDigestHexDigits = 64;
constexpr size_t kWriteLockStripes = 64;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

fs::path sync_root() {
    if (auto set = config::setting("QUORVEL_SYNC_ROOT")) {
        std::string trimmed = text::trim(*set);
        if (!trimmed.empty()) return fs::path(trimmed);
    }
    const auto home = env::utf8("HOME");
    fs::path base = home ? fs::path(*home) : fs::path(".");
    return base / ".local/share/quorvel" / "sync";
}

bool valid_agent_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxAgentIdBytes || id == "." || id == "..") return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::optional<fs::path> agent_dir(const fs::path& root, std::string_view id) {
    if (!valid_agent_id(id)) return std::nullopt;
    return root / "agents" / fs::path(id);
}

fs::path token_path(const fs::path& agent) { return agent / "token"; }
fs::path ref_path(const fs::path& agent) { return agent / "refs" / "heads" / "main"; }
fs::path object_path(const fs::path& agent, std::string_view hash) { return agent / "objects" / fs::path(hash); }

Status write_atomic(const fs::path& target, std::string_view bytes) {
    if (target.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return Error(ec.message());
    }
    files::remove_dead_temps_once(target.parent_path());
    // The temporary name carries the process id and a per-process counter.
    return files::replace_file(target, bytes, files::FileMode::Private);
}

void remove_dead_temps(const fs::path& root) {
    std::error_code ec;
    for (fs::directory_iterator it(root / "agents", ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_directory(ec)) continue;
        for (const fs::path& dir : {it->path(), it->path() / "objects", ref_path(it->path()).parent_path()}) {
            files::remove_dead_temps_once(dir);
        }
    }
}

Mutex& write_lock(std::string_view key) {
    // Never destroyed: a detached worker may still hold a stripe at exit.
    static auto* locks = new StripedMutex<kWriteLockStripes>();
    return locks->for_key(key);
}

std::string token_file_content(std::string_view token) {
    return std::string(kDigestPrefix) + digest::to_hex(digest::sha256(token));
}

std::optional<std::string> read_token_file(const fs::path& path) {
    auto bytes = files::read_file(path);
    if (!bytes.ok() || !text::is_valid_utf8(*bytes)) return std::nullopt;
    std::string trimmed = text::trim(*bytes);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

bool token_matches(std::string_view stored, std::string_view presented) {
    if (stored.starts_with(kDigestPrefix) && stored.size() == kDigestPrefix.size() + kDigestHexDigits) {
        std::string_view digits = stored.substr(kDigestPrefix.size());
        bool hex = true;
        for (char c : digits) hex = hex && is_hex_digit(c);
        if (hex)
            return http_auth::constant_time_eq(token_file_content(presented).substr(kDigestPrefix.size()),
                                               text::ascii_lower(digits));
    }
    return http_auth::constant_time_eq(presented, stored);
}

}  // namespace qv::server::sync
