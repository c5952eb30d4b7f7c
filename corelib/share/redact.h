// Best-effort redaction of likely secrets in chunk texts before they leave
// the store: API keys by their prefix, the token after "Bearer", password
// assignments, and private-key blocks. Works on white-space tokens; a text
// with a match comes back as its tokens joined by single blanks, each
// matched token replaced by "[REDACTED]".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Namespace commands::io: the name the export and import commands give these
// functions, kept where every front end and the snapshot commands reach them.
namespace qv::cli::commands::io {

// The prefix of secret API keys that the first rule looks for.
inline constexpr std::string_view kKeyPrefix = "sk-";
inline constexpr std::string_view kRedacted = "[REDACTED]";

struct Redaction {
    std::string text;      // the text to write
    uint64_t matches = 0;  // rule matches (not replaced words)
};

// Applies the four rules to `text`. Without a match the text comes back
// unchanged, white space and all. Pure; never fails.
Redaction redact_secrets(std::string_view text);

}  // namespace qv::cli::commands::io
