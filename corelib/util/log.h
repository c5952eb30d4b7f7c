// Structured logger: events with level, target, timestamp, message and fields,
// always written to standard error.
//
// Filter from QUORVEL_LOG: comma-separated directives, each a level ("warn",
// "off", "0".."5"), a target prefix (everything of it), or "target=level"; the
// directive with the longest matching target wins. Unset or not UTF-8 = "warn",
// empty = nothing, any unparsable directive = "warn" for the whole value.
// QUORVEL_LOG_FORMAT exactly "json" writes one JSON object per line:
// {"timestamp","level","fields":{"message",...},"target"}. Plain lines are
// "<timestamp> <LEVEL right-aligned in 5> <target>: <message> name=value...",
// coloured unless NO_COLOR is non-empty. Each line is written whole.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

using Field = std::pair<std::string, nlohmann::ordered_json>;

// Reads QUORVEL_LOG, QUORVEL_LOG_FORMAT and NO_COLOR and installs that
// set-up, unless one is already installed (the first stays in force). The
// first call to enabled()/event() does this on its own; the command-line entry
// calls it explicitly. Thread-safe; the logger is never destroyed.
void init_from_env();

// Installs an explicit filter/format, replacing the current one (tests).
// An unparsable filter becomes "warn", as from the environment.
void configure(std::string_view filter, bool json, bool color);

// Reads the environment as init_from_env() does, replacing the current set-up
// (tests).
void reinit_from_env_for_tests();

// Test seam: every finished line (with its line feed) goes to `sink` instead
// of standard error; an empty function restores standard error.
void set_sink_for_tests(std::function<void(std::string_view)> sink);

bool enabled(Level level, std::string_view target);

// Writes one event when the filter admits it. `target` is a module path such
// as "quorvel_core::store".
void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void event(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields);

inline void error(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
    event(Level::Error, target, msg, f);
}
inline void warn(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
    event(Level::Warn, target, msg, f);
}
inline void info(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
    event(Level::Info, target, msg, f);
}
inline void debug(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
    event(Level::Debug, target, msg, f);
}

}  // namespace qv::log
