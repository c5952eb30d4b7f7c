// The tenant tokens source: one JSON file, or a directory of them, mapping
// bearer tokens to tenant ids. A key is the token itself, or "sha256:" and
// the token's SHA-256 in lowercase hexadecimal. Nothing here logs, prints or
// returns a token, nor puts one into an error text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corelib/util/result.h"

namespace qv::tenant {

// Entry key (token or "sha256:<hex>") -> tenant id, both exactly as written.
using TokenMap = std::unordered_map<std::string, std::string>;

// What a file's metadata shows (links followed). Rewriting a file in place
// moves at least one of these, unless the write lands within the same tick
// of the file system's clock as the change before it.
struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtime_ns = 0;  // modification time, ns since the epoch
    int64_t ctime_ns = 0;  // change time
    bool operator==(const FileStamp&) const = default;
};

inline constexpr std::string_view kDigestPrefix = "sha256:";

// The files of a source: for a directory its entries named "*.json" (the
// extension exactly, so ".json" alone is skipped; entries are not checked
// for being files), sorted by path, and nothing when it cannot be listed;
// otherwise, and when the path cannot be examined at all, the path itself.
// Never fails.
std::vector<std::filesystem::path> list_token_sources(const std::filesystem::path& source);

// One file: a single JSON object whose members are token -> tenant id
// strings, with only blanks around it (no byte-order mark, no comments, no
// repeated member). Entries whose key or id is empty after trimming white
// space are dropped. Error: the read error, or what is wrong with the text
// (never quoting it).
Result<TokenMap> parse_tokens_file(const std::filesystem::path& path);

// The file's stamp (links followed), or nothing when its metadata cannot be
// read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// Now on the clock the kernel stamps files with (the coarse real-time
// clock), in ns since the epoch.
int64_t file_clock_now_ns();

// True when a read of the file that began at `read_at_ns` (taken with
// file_clock_now_ns before its stamp) may have missed a write that left the
// stamp as it is: the read did not begin strictly after the file's last
// change, at the timestamps' granularity (2 s when both times are whole
// seconds, as on file systems that keep no fraction; else 10 ms, the
// coarsest tick of the others).
bool read_may_miss_writes(const FileStamp& stamp, int64_t read_at_ns);

// SHA-256 of the token's bytes in lowercase hexadecimal: what a digest key
// holds after its prefix.
std::string token_digest(std::string_view token);

// True when the entry `key` stands for `token`, whose digest is `digest`: a
// digest key by its 64 digits, any other key by its whole text. Compared in
// constant time (http_auth::constant_time_eq).
bool entry_matches(std::string_view key, std::string_view token, std::string_view digest);

}  // namespace qv::tenant
