// The transport of commits between the local state directory and a Remote:
// read its head, fetch an object, upload an object, move its ref. A path
// remote is plain files written through write_atomic; a URL remote is one
// blocking request per call, on a fresh client (30 s for the whole request):
//   GET|PUT {url}/refs/heads/main      GET|PUT {url}/objects/{hash}
// with "Authorization: Bearer {token}" when the remote has a token.
//
// Every hash is checked to be 64 hex digits before it names a file or a URL:
// heads and parents come from the remote and are not trusted.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "corelib/snapshot_repo/remote.h"
#include "corelib/snapshot_repo/store_snapshot.h"
#include "corelib/util/http_client.h"
#include "corelib/util/result.h"

// Namespace commands::git: the name the snapshot commands give these functions.
namespace qv::cli::commands::git {

// Largest object taken from a remote (a sync server's reply body or a path
// remote's file).
inline constexpr size_t kMaxObjectBytes = 64u * 1024u * 1024u;
// Characters of a failed reply's body shown in an error.
inline constexpr size_t kBodyExcerptChars = 200;

// put_remote_ref's error (kind Conflict) when the remote's ref is no longer
// the head the caller read (a sync server's 409); its cause is what the
// remote said.
inline constexpr std::string_view kRefMoved = "remote ref moved";

// Options of every request to a URL remote: 30 s in all, bodies up to
// kMaxObjectBytes, failed replies read far enough for body_excerpt.
http::ClientOptions http_client();

// The first 200 characters of a failed reply's body, or "(empty body)" when
// it is empty or not UTF-8. `cut`: the body was capped, so a character
// broken off at its end is not a fault.
std::string body_excerpt(std::string_view body, bool cut = false);

// The remote's head, or none (a path remote without a readable ref; a 404
// or a blank 200). Errors: "sync server unreachable" (cause: the client's),
// "GET refs → HTTP {}: {}", "invalid commit hash from remote: {}".
Result<std::optional<std::string>> remote_head(const Remote& remote);

// The text of the object `hash`, unverified, of at most kMaxObjectBytes
// for either kind of remote. Errors: "invalid commit hash from remote: {}",
// "commit {:.8} not found on remote (pull first?)" (for a path remote caused
// by the read error, "file larger than {} bytes" included), "GET object →
// HTTP {}: {}", the transport's.
Result<std::string> fetch_object(const Remote& remote, std::string_view hash);

// fetch_object, parsed and verified against `hash` (parse_commit_object).
Result<Commit> fetch_commit(const Remote& remote, std::string_view hash);
// fetch_object, verified against `hash`, keeping the meta line.
Result<CommitMeta> fetch_commit_meta(const Remote& remote, std::string_view hash);

// Stores `text` as the object `hash` (a path remote's existing file is
// replaced). Errors: write_atomic's, "PUT object → HTTP {}: {}", the
// transport's.
Status put_object(const Remote& remote, std::string_view hash, std::string_view text);

// Moves the remote's ref to `hash` when it still is `expected` (none: the
// remote had no ref). A URL remote is sent the condition (If-Match:
// "{expected}", or If-None-Match: *) and a 409 answer is kRefMoved; a path
// remote's ref is compared and replaced under an exclusive lock on
// "refs/heads/main.lock" beside it. Errors: kRefMoved (kind Conflict),
// "lock {ref}: {}", write_atomic's, "PUT refs → HTTP {}: {}", the transport's.
Status put_remote_ref(const Remote& remote, std::string_view hash, const std::optional<std::string>& expected);

}  // namespace qv::cli::commands::git
