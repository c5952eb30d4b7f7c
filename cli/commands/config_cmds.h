// The configuration commands answered by the entry before any dispatch:
// `config-path`, `getconfig` and `setconfig`. None of them opens a database.
#pragma once

#include <array>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/commands/command.h"
#include "corelib/config/config.h"
#include "corelib/util/result.h"

namespace qv::cli {

// The settings that `setconfig` accepts and `getconfig` lists, in display order.
inline constexpr std::array<std::string_view, 9> kConfigKeys = {
    "QUORVEL_EMBED_API",         "QUORVEL_EMBED_KEY",       "QUORVEL_EMBED_MODEL",
    "QUORVEL_LLM_API",           "QUORVEL_LLM_KEY",         "QUORVEL_LLM_MODEL",
    "QUORVEL_HTTP_TIMEOUT_SECS", "QUORVEL_HTTP_AUTH_TOKEN", "QUORVEL_TOKENS_FILE",
};

// A key and its value; an empty value removes the key.
using ConfigPair = std::pair<std::string, std::string>;

namespace commands {

// `config-path`: prints the configuration file's path; ignores its words.
CommandResult cmd_config_path(const Words& words, const Io& io);

// `getconfig`: prints the path, then one line per kConfigKeys name with its
// value (masked by display_value) or "(unset)"; ignores its words. A file
// that is there but gives no settings is named on io.err with why.
CommandResult cmd_getconfig(const Words& words, const Io& io);

// `setconfig KEY=VALUE...`: writes the pairs (write_config) and prints what it
// wrote. Exit code 2 after a usage message on io.err when there is no pair or
// a word is not a pair; the write's error (exit code 1) otherwise.
CommandResult cmd_setconfig(const Words& words, const Io& io);

}  // namespace commands

// Splits `setconfig` words at their first "=". Fails with
// "invalid KEY=VALUE pair: {word}" at the first word without "=" or without a key,
// and with require_utf8_word's "value of {KEY} is not valid UTF-8: {}".
Result<std::vector<ConfigPair>> parse_pairs(const std::vector<std::string>& words);

// The `getconfig` form of a value: names ending "_KEY" or "_TOKEN" show the
// first four characters and "***", or only "***" when the value has four
// characters or fewer; other names show the value whole.
std::string display_value(std::string_view name, std::string_view value);

// The file form: "{}" when empty, else two-space indented members, one per
// line, no line feed at the end.
std::string encode_config(const config::SettingsMap& map);

// Validates every key against kConfigKeys, then, holding an exclusive lock on
// the sibling "<path>.lock", re-reads the file, applies the pairs in order and
// replaces it through a 0600 temporary sibling; installs the result in the
// settings cache. Fails with "unknown config key {} (allowed: {})",
// "mkdir {}: {}", "write {}: {}" (lock included), or "{path} cannot be
// read: {why} — refusing to overwrite" / "{path} does not parse: {where} —
// refusing to overwrite" for a file that is there but gives no settings;
// the file is untouched on failure.
Status write_config(const std::vector<ConfigPair>& pairs);

}  // namespace qv::cli
