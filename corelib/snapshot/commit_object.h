// The commit object format: a snapshot of a store's causal records,
// content-addressed. Only text and hashing here, so both the snapshot
// commands and the sync server (which checks uploads) build on it.
// An object is the compact CommitMeta line, "\n", the record lines joined by
// "\n", and a final "\n". Its name (and "hash") is the SHA-256 of the record
// lines joined by "\n" without a final one, so an unchanged store gives the
// same name whatever the message, author or time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/util/result.h"

namespace qv::snapshot {

// Record counts of a snapshot, as the exporter counted them.
struct Counts {
    uint64_t edges = 0;
    uint64_t meta_edges = 0;
    uint64_t chunks = 0;
};

// The first line of a commit object.
struct CommitMeta {
    int64_t format_version = 1;
    std::string hash;
    std::optional<std::string> parent;
    std::string message;
    std::string agent_id;
    int64_t created_at = 0;
    Counts counts;
};

// A commit as read back: its meta line and its record lines (an empty body
// reads as one empty line).
struct Commit {
    CommitMeta meta;
    std::vector<std::string> records;
};

inline constexpr int64_t kCommitFormatVersion = 1;

// The body of an object: the record lines joined by "\n", no final one.
std::string join_records(const std::vector<std::string>& records);
// 64 lowercase hex digits: SHA-256 of the body.
std::string body_hash(std::string_view body);
// body_hash of the joined lines.
std::string snapshot_hash(const std::vector<std::string>& records);

// Exactly 64 hexadecimal digits of either case: the only texts ever used as
// an object's file name.
bool is_commit_hash(std::string_view text);
// The short form shown everywhere: the first eight characters.
std::string_view short_hash(std::string_view hash);

// The object's bytes for `meta` (whose hash the caller computed) and its
// body (join_records).
std::string build_commit_object(const CommitMeta& meta, std::string_view body);

// Parses `text` fetched under the name `name` and verifies it: the body
// must hash to both the meta line's "hash" and the name. Lines end at "\n",
// one "\r" before it dropped. Errors: "invalid commit hash: {name}", "empty
// commit object", "commit object meta line is not valid JSON (corrupt
// object)" with the reader's reason, "commit {:.8} failed integrity check
// (hash mismatch: object corrupted)".
Result<Commit> parse_commit_object(std::string_view text, std::string_view name);
// The same checks, keeping only the meta line (walks of the history).
Result<CommitMeta> verify_commit_object(std::string_view text, std::string_view name);

}  // namespace qv::snapshot
