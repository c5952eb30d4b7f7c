/*
 * Carries commit objects and the head ref to and from a remote that is either a directory or an
 * HTTP server; Remote::is_url() picks the branch. A hash passes check_remote_hash before a path or
 * URL is built from it, and a head read from the remote passes it before it is returned. URL calls
 * go through request, and the caller then turns the status into a result or an error. fetch_object
 * hands back unverified text, which fetch_commit and fetch_commit_meta check against the hash.
 * Nothing is kept between calls.
 */
#include "corelib/snapshot_repo/transport.h"

#include <chrono>

#include <fmt/format.h>

#include "corelib/snapshot_repo/state_dir.h"
#include "corelib/util/files.h"
#include "corelib/util/text.h"

namespace qv::cli::commands::git {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kRequestTimeout{30};
// Enough bytes for kBodyExcerptChars characters of any width.
constexpr size_t kMaxErrorBody = kBodyExcerptChars * 4;
// Characters of a rejected name shown back (it came from the remote).
constexpr size_t kShownNameChars = 72;
constexpr std::string_view kRefPath = "refs/heads/main";
// The lock file beside a path remote's ref.
constexpr std::string_view kLockSuffix = ".lock";

Status check_remote_hash(std::string_view hash) {
    if (is_commit_hash(hash)) return Status::Ok();
    return Error(fmt::format("invalid commit hash from remote: {}", text::take_chars_ellipsis(hash, kShownNameChars)));
}

std::string ref_url(const Remote& remote) { return fmt::format("{}/{}", remote.url, kRefPath); }
std::string object_url(const Remote& remote, std::string_view hash) {
    return fmt::format("{}/objects/{}", remote.url, hash);
}
fs::path remote_ref_path(const Remote& remote) { return remote.path / "refs" / "heads" / "main"; }
fs::path remote_object_path(const Remote& remote, std::string_view hash) {
    return remote.path / "objects" / std::string(hash);
}

Error not_on_remote(std::string_view hash) {
    return Error(fmt::format("commit {} not found on remote (pull first?)", short_hash(hash)));
}

// "{what} → HTTP {status}: {excerpt}".
Error status_error(std::string_view what, const http::Response& resp) {
    return Error(fmt::format("{} \u2192 HTTP {}: {}", what, resp.status, body_excerpt(resp.body, resp.body_cut)));
}

// An HTTP failure such as 404 or 500 comes back as a response and not as an Error, so each caller
// has to look at the status before it uses the body.
Result<http::Response> request(const Remote& remote, http::Method method, std::string url, std::string body = {},
                               std::optional<std::pair<std::string, std::string>> header = std::nullopt) {
    http::Request req;
    req.url = std::move(url);
    req.bearer = remote.token;
    req.body = std::move(body);
    if (header) req.headers.push_back(std::move(*header));
    auto resp = http::send(method, req, http_client());
    // A reply whose body broke off was reached: that is the client's error as it stands.
    if (!resp.ok() && resp.error().message != http::kBodyError) return resp.error().context("sync server unreachable");
    return resp;
}

// Moves the body out of the response, so a caller that wants a status_error has to build it before
// this call.
Result<std::string> utf8_body(http::Response&& resp) {
    if (!text::is_valid_utf8(resp.body)) return http::decode_error("stream did not contain valid UTF-8");
    return std::move(resp.body);
}

}  // namespace

http::ClientOptions http_client() {
    http::ClientOptions o;
    o.timeout = kRequestTimeout;
    o.max_body = kMaxObjectBytes;
    o.max_error_body = kMaxErrorBody;
    return o;
}

// For example, a body capped at 800 bytes whose last byte only begins a character has a valid
// prefix of 799 bytes, and the excerpt comes from that prefix. The same bytes uncut are not UTF-8
// and give "(empty body)". A capped body with bad bytes further on is still shown once its valid
// prefix holds 200 characters, since the excerpt needs no more.
std::string body_excerpt(std::string_view body, bool cut) {
    const size_t valid = text::valid_utf8_prefix(body);
    const std::string_view good = body.substr(0, valid);
    if (valid < body.size()) {
        // Only a whole body that is UTF-8 is shown; of a capped one, the
        // characters that were read.
        const bool broken_tail = cut && text::is_truncated_utf8(body.substr(valid));
        if (!broken_tail && !(cut && text::char_count(good) >= kBodyExcerptChars)) return "(empty body)";
    }
    if (good.empty()) return "(empty body)";
    return text::take_chars(good, kBodyExcerptChars);
}

Result<std::optional<std::string>> remote_head(const Remote& remote) {
    std::optional<std::string> head;
    if (!remote.is_url()) {
        head = read_ref(remote_ref_path(remote));
    } else {
        QV_TRY(resp, request(remote, http::Method::Get, ref_url(remote)));
        if (resp.status == 404) return std::optional<std::string>();
        if (resp.status != 200) return status_error("GET refs", resp);
        QV_TRY(body, utf8_body(std::move(resp)));
        std::string trimmed = text::trim(body);
        if (!trimmed.empty()) head = std::move(trimmed);
    }
    // Both kinds of remote meet here, because read_ref does not check that a ref file's content is
    // a hash.
    if (head) QV_CHECK(check_remote_hash(*head));
    return head;
}

Result<std::string> fetch_object(const Remote& remote, std::string_view hash) {
    QV_CHECK(check_remote_hash(hash));
    if (!remote.is_url()) {
        auto text = files::read_file_capped(remote_object_path(remote, hash), kMaxObjectBytes);
        // Turning bad UTF-8 into an error here sends it down the same path as a failed read: both
        // are reported as the commit not found, with the reason kept beneath.
        if (text.ok() && !text::is_valid_utf8(*text)) text = Error("stream did not contain valid UTF-8");
        if (!text.ok()) return text.error().context(not_on_remote(hash).message);
        return text;
    }
    QV_TRY(resp, request(remote, http::Method::Get, object_url(remote, hash)));
    if (resp.status == 404) return not_on_remote(hash);
    if (resp.status != 200) return status_error("GET object", resp);
    return utf8_body(std::move(resp));
}

Result<Commit> fetch_commit(const Remote& remote, std::string_view hash) {
    QV_TRY(text, fetch_object(remote, hash));
    return parse_commit_object(text, hash);
}

Result<CommitMeta> fetch_commit_meta(const Remote& remote, std::string_view hash) {
    QV_TRY(text, fetch_object(remote, hash));
    return verify_commit_object(text, hash);
}

// Only the form of the hash is checked, not that it belongs to `text`; a mismatch comes to light
// when fetch_commit or fetch_commit_meta verifies the object.
Status put_object(const Remote& remote, std::string_view hash, std::string_view text) {
    QV_CHECK(check_remote_hash(hash));
    if (!remote.is_url()) return write_atomic(remote_object_path(remote, hash), text);
    QV_TRY(resp, request(remote, http::Method::Put, object_url(remote, hash), std::string(text)));
    if (!resp.success()) return status_error("PUT object", resp);
    return Status::Ok();
}

Status put_remote_ref(const Remote& remote, std::string_view hash, const std::optional<std::string>& expected) {
    QV_CHECK(check_remote_hash(hash));
    if (!remote.is_url()) {
        // Compare and replace under one exclusive lock, so of two racing
        // pushes exactly one moves the ref and the other sees it moved.
        const fs::path ref = remote_ref_path(remote);
        // The lock file sits in the ref's own directory, which a new remote may not have yet, so
        // the directory is made first.
        QV_CHECK(make_dirs(ref.parent_path()));
        // The lock is taken on a sibling because write_atomic renames a new file over the ref: a
        // lock on the ref itself would stay with the replaced file and not hold back a process
        // that opens the new one. `lock` stays in scope until write_atomic has returned.
        auto lock = files::lock_file(fs::path(ref.string() + std::string(kLockSuffix)), ref);
        if (!lock.ok()) return lock.error().context("lock " + ref.string());
        const std::optional<std::string> now = read_ref(ref);
        // Both sides are optional, so an existing ref conflicts with an `expected` of none, and a
        // ref that has vanished conflicts with an expected hash.
        if (now != expected) {
            Error e{ErrorKind::Conflict, std::string(kRefMoved)};
            e.causes.push_back(fmt::format("ref is now {}", now ? std::string(short_hash(*now)) : "absent"));
            return e;
        }
        return write_atomic(ref, hash);
    }
    // The server makes the comparison as part of the write, so no separate read can go stale in
    // between. HTTP entity tags are quoted strings, hence the quotes around the hash.
    auto condition = expected ? std::pair<std::string, std::string>("If-Match", fmt::format("\"{}\"", *expected))
                              : std::pair<std::string, std::string>("If-None-Match", "*");
    QV_TRY(resp, request(remote, http::Method::Put, ref_url(remote), std::string(hash), std::move(condition)));
    // Only this status gets the Conflict kind, by which a caller can tell a moved ref from other
    // refusals; the server's answer is kept as the cause.
    if (resp.status == 409) {
        Error e{ErrorKind::Conflict, std::string(kRefMoved)};
        e.causes.push_back(status_error("PUT refs", resp).message);
        return e;
    }
    if (!resp.success()) return status_error("PUT refs", resp);
    return Status::Ok();
}

}  // namespace qv::cli::commands::git
