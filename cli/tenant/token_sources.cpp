/*
 * Turns a source path into token maps and supplies the checks that a cache over them needs.
 * Listing yields paths; each file is then read whole, parsed strictly and reduced to its usable
 * entries, or refused as a unit with an error. To tell whether a read can be relied on, a caller
 * takes the clock before the stamp and compares the two afterwards. Matching is given the token's
 * digest ready-made, so one hash serves a pass over many entries. No state is kept between calls.
 */
#include "cli/tenant/token_sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "cli/server/http_auth/bearer.h"
#include "corelib/util/digest.h"
#include "corelib/util/json.h"
#include "corelib/util/os_error.h"
#include "corelib/util/text.h"

namespace qv::tenant {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kExtension = ".json";
constexpr int64_t kNsPerSec = 1'000'000'000;
// File time granularities: FAT's two seconds covers every file system that
// keeps whole seconds; ten milliseconds covers the others' (and the kernel
// clock's tick at 100 Hz).
constexpr int64_t kCoarseGranularityNs = 2 * kNsPerSec;
constexpr int64_t kFineGranularityNs = 10'000'000;

// The parser's message without the excerpt of the input it quotes ("; last
// read: '...'"), which may hold a token; a repeated member is reported
// without its name for the same reason.
Error redacted(const Error& e) {
    if (text::starts_with(e.message, "duplicate field")) return Error("a member name occurs twice");
    std::string m = e.message;
    if (size_t cut = m.find("; last read"); cut != std::string::npos) m.resize(cut);
    return Error(std::move(m));
}

Result<std::string> read_bytes(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error(os_error_text(errno));
    std::string out;
    char buf[16 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved before close(), which may overwrite errno.
            int err = errno;
            ::close(fd);
            return Error(os_error_text(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

std::vector<fs::path> list_token_sources(const fs::path& source) {
    std::error_code ec;
    fs::file_status st = fs::status(source, ec);
    if (ec || !fs::is_directory(st)) return {source};
    std::vector<fs::path> files;
    fs::directory_iterator it(source, ec);
    if (ec) return files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        if (p.extension() == kExtension) files.push_back(p);
    }
    std::sort(files.begin(), files.end());
    return files;
}

Result<TokenMap> parse_tokens_file(const fs::path& path) {
    QV_TRY(bytes, read_bytes(path));
    if (text::starts_with(bytes, kBom)) return Error("the file begins with a byte-order mark");
    auto parsed = json::parse_strict(bytes);
    if (!parsed.ok()) return redacted(parsed.error());
    if (!parsed->is_object()) return Error("the file does not hold one JSON object");
    TokenMap map;
    for (auto& [key, value] : parsed->items()) {
        if (!value.is_string()) return Error("a tenant id is not a JSON string");
        const auto& id = value.get_ref<const std::string&>();
        // Trimming serves this test only: a key or id with blanks around it is stored with them,
        // and the key then matches only a token carrying the same blanks.
        if (text::trim(key).empty() || text::trim(id).empty()) continue;
        map.emplace(key, id);
    }
    return map;
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * kNsPerSec + t.tv_nsec; };
    return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), int64_t{st.st_size},
                     ns(st.st_mtim), ns(st.st_ctim)};
}

int64_t file_clock_now_ns() {
    // The precise clock can run up to a tick ahead of file times, which would make a read look
    // later than it was.
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
    return int64_t{t.tv_sec} * kNsPerSec + t.tv_nsec;
}

bool read_may_miss_writes(const FileStamp& stamp, int64_t read_at_ns) {
    // A fine-grained file system may show two whole seconds by chance; the wider window then only
    // causes extra re-reads.
    const bool whole_seconds = stamp.mtime_ns % kNsPerSec == 0 && stamp.ctime_ns % kNsPerSec == 0;
    const int64_t granularity = whole_seconds ? kCoarseGranularityNs : kFineGranularityNs;
    // With whole seconds, a change at 100 s and a read at 101.5 s give 100 > 99.5, so a write may
    // be missed; a read at 102 s gives 100 > 100, which is false and settles the stamp.
    return std::max(stamp.mtime_ns, stamp.ctime_ns) > read_at_ns - granularity;
}

std::string token_digest(std::string_view token) { return digest::to_hex(digest::sha256(token)); }

bool entry_matches(std::string_view key, std::string_view token, std::string_view digest) {
    // A digest key is never compared as plain text, so presenting the stored key itself as a token
    // does not match it.
    if (text::starts_with(key, kDigestPrefix))
        return http_auth::constant_time_eq(key.substr(kDigestPrefix.size()), digest);
    return http_auth::constant_time_eq(key, token);
}

}  // namespace qv::tenant
