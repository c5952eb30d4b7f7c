// Structured logger: events with level, target, timestamp, message and fields,
// always written to standard error.
//
// Filter from QUORVEL_LOG ("warn", "info", "quorvel_core::store=debug,warn";
// unset = "warn", empty = nothing). QUORVEL_LOG_FORMAT=json writes one JSON
// object per line: {"timestamp","level","fields":{"message",...},"target"}.
// Plain text is coloured unless NO_COLOR is non-empty (or stderr is no tty).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

using Field = std::pair<std::string, nlohmann::ordered_json>;

// (Re)reads QUORVEL_LOG, QUORVEL_LOG_FORMAT and NO_COLOR. The first call to
// enabled()/event() does this on its own; the command-line entry calls it
// explicitly. Thread-safe; the logger is never destroyed.
void init_from_env();

// Installs an explicit filter/format (tests).
void configure(std::string_view filter, bool json, bool color);

bool enabled(Level level, std::string_view target);

// Writes one event when the filter admits it. `target` is a module path such
// as "quorvel_core::store".
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});
void event(Level level, std::string_view target, std::string_view message,
           const std::vector<Field>& fields);

inline void error(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) { event(Level::Error, target, msg, f); }
inline void warn(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) { event(Level::Warn, target, msg, f); }
inline void info(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) { event(Level::Info, target, msg, f); }
inline void debug(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) { event(Level::Debug, target, msg, f); }

}  // namespace qv::log
