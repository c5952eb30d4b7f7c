/*
 * Turns log events into single lines and writes them to standard error, or to a sink set by a
 * test. An event goes through `emit`, which gets the current set-up, asks `admits` whether the
 * level passes for the target, and only then formats the line and hands it to `write_line`. The
 * set-up is parsed from a filter string and published through an atomic pointer, so events read it
 * without a lock and it must not change once installed. A separate mutex guards the output and the
 * sink.
 */
#include "corelib/util/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "corelib/util/clock.h"
#include "corelib/util/env.h"
#include "corelib/util/fork_gate.h"
#include "corelib/util/json.h"
#include "corelib/util/text.h"

namespace qv::log {

namespace {

// A level of 0 admits nothing ("off").
struct Directive {
    std::string target;  // empty: every target
    bool has_target = false;
    bool span_only = false;  // "[span]" conditions: no event is inside a span here
    int level = 0;
};

// Filled in by `make_setup` and read-only after that, because events on other threads read it
// unlocked. `max_level` is the highest level among the directives, so it stays 0 when there are
// none.
struct Setup {
    std::vector<Directive> directives;
    int max_level = 0;
    bool json = false;
    bool color = false;
};

// Ignores ASCII case but takes only whole words or one digit. An empty text or "6" is no level,
// which makes "store=" unparsable.
std::optional<int> parse_level(std::string_view s) {
    std::string l = text::ascii_lower(s);
    if (l == "off" || l == "0") return 0;
    if (l == "error" || l == "1") return 1;
    if (l == "warn" || l == "2") return 2;
    if (l == "info" || l == "3") return 3;
    if (l == "debug" || l == "4") return 4;
    if (l == "trace" || l == "5") return 5;
    return std::nullopt;
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Parses one trimmed piece of the filter; nullopt makes the caller drop the whole filter.
// "app[req]=debug" gives target "app", `span_only` and level 4. Blanks inside a piece are not
// trimmed, so "store = info" is refused because " info" is no level.
std::optional<Directive> parse_directive(std::string_view d) {
    Directive out;
    std::string_view target = d;
    std::optional<int> level;
    size_t eq = d.rfind('=');
    size_t close = d.rfind(']');
    // An "=" before the last "]" belongs to the bracketed condition, not to a level: "app[x=1]"
    // has no level of its own and gets 5.
    if (eq != std::string_view::npos && (close == std::string_view::npos || eq > close)) {
        level = parse_level(d.substr(eq + 1));
        if (!level) return std::nullopt;
        target = d.substr(0, eq);
    } else if (d.find('[') == std::string_view::npos) {
        // A bare word is tried as a level first, so "warn" sets the level for every target, while
        // "store" falls through and becomes a target.
        if (auto l = parse_level(d)) {
            out.level = *l;
            return out;
        }
    }
    size_t open = target.find('[');
    if (open != std::string_view::npos) {
        if (target.back() != ']') return std::nullopt;
        out.span_only = true;
        target = target.substr(0, open);
    }
    if (target.find_first_of("=[] \t") != std::string_view::npos) return std::nullopt;
    // Refuses a level with nothing before it, such as "=info"; an empty target is accepted only
    // with a bracketed condition.
    if (target.empty() && !out.span_only) return std::nullopt;
    out.target = std::string(target);
    out.has_target = !target.empty();
    out.level = level.value_or(5);
    return out;
}

// A missing filter and an empty one differ: nullopt installs "warn", while "" leaves no directives
// and so admits nothing. The returned set-up owns copies of the target texts, so the filter need
// not outlive the call.
Setup* make_setup(std::optional<std::string_view> filter, bool json, bool color) {
    auto* s = new Setup;
    s->json = json;
    s->color = color && !json;
    const Directive warn_all{"", false, false, 2};
    if (!filter) {
        s->directives.push_back(warn_all);
    } else {
        std::string_view rest = *filter;
        bool ok = true;
        while (ok) {
            size_t comma = rest.find(',');
            std::string_view piece = trim_ascii(rest.substr(0, comma));
            // Empty pieces are skipped, so "warn,,store=info" and a trailing comma are accepted.
            if (!piece.empty()) {
                auto d = parse_directive(piece);
                if (d) {
                    s->directives.push_back(std::move(*d));
                } else {
                    ok = false;
                }
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        // Also discards the directives parsed before the bad piece.
        if (!ok) s->directives.assign(1, warn_all);
    }
    for (const auto& d : s->directives) s->max_level = std::max(s->max_level, d.level);
    return s;
}

Setup* setup_from_env() {
    const auto filter = env::utf8("QUORVEL_LOG");
    const char* format = std::getenv("QUORVEL_LOG_FORMAT");
    const char* no_color = std::getenv("NO_COLOR");
    std::optional<std::string_view> f;
    if (filter) f = std::string_view(*filter);
    bool json = format && std::string_view(format) == "json";
    bool color = !(no_color && *no_color);
    return make_setup(f, json, color);
}

// Installed set-ups are never freed: events may race with a replacement and
// detached threads may outlive static destruction.
std::atomic<Setup*> g_setup{nullptr};

// Held while a line is written. A fork takes it, so a child never starts
// with it held by a thread it does not have.
std::mutex& out_mutex() {
    static auto* m = [] {
        auto* fresh = new std::mutex;
        // The hooks reach the mutex through `out_mutex()`, so they must not run before this
        // initializer has returned; entering it again would be undefined.
        fork::add_hooks({[] { out_mutex().lock(); }, [] { out_mutex().unlock(); }, [] { out_mutex().unlock(); }});
        return fresh;
    }();
    return *m;
}
// Read and replaced only with `out_mutex()` held.
std::function<void(std::string_view)>& sink() {
    static auto* s = new std::function<void(std::string_view)>;
    return *s;
}

// The second load cannot give null: `init_from_env` returns only once some set-up is installed,
// and `replace` puts in only fresh ones. The reference stays valid even if the set-up is replaced
// meanwhile.
const Setup& current() {
    Setup* s = g_setup.load(std::memory_order_acquire);
    if (s) return *s;
    init_from_env();
    return *g_setup.load(std::memory_order_acquire);
}

// The longest matching target decides alone, even when it is stricter. With "info,store=off", an
// error from "store::db" is dropped, as the directive for "store" has level 0. Matching is by
// plain prefix, so "store" also covers "storefront".
bool admits(const Setup& s, int level, std::string_view target) {
    // A cheap early refusal. `max_level` may come from a `span_only` directive and be too high, so
    // passing here does not yet admit the event.
    if (level > s.max_level) return false;
    const Directive* best = nullptr;
    for (const auto& d : s.directives) {
        if (d.span_only) continue;
        if (d.has_target && target.substr(0, d.target.size()) != d.target) continue;
        // With targets of equal length the later directive wins: "store=info,store=error" leaves
        // "store" at error.
        if (!best || d.target.size() >= best->target.size()) best = &d;
    }
    return best && level <= best->level;
}

const char* level_name(Level l) {
    switch (l) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "TRACE";
}

const char* level_color(Level l) {
    switch (l) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[35m";
    }
    return "";
}

// A template so that the initializer list and the vector of both `event` overloads share one
// formatter.
template <class Fields>
std::string format_line(const Setup& s, Level level, std::string_view target, std::string_view message,
                        const Fields& fields) {
    const std::string ts = clock::rfc3339_micros_now();
    std::string line;
    if (s.json) {
        json::OJson f = json::OJson::object();
        f["message"] = std::string(message);
        // Assignment by name means that a field called "message" replaces the message text, and a
        // repeated name keeps its last value. The plain form prints each field instead.
        for (const auto& [name, value] : fields) f[name] = value;
        json::OJson o = json::OJson::object();
        o["timestamp"] = ts;
        o["level"] = level_name(level);
        o["fields"] = std::move(f);
        o["target"] = std::string(target);
        line = json::dump(o);
    } else {
        std::string name = level_name(level);
        if (name.size() < 5) name.insert(0, 5 - name.size(), ' ');
        const char* dim = s.color ? "\x1b[2m" : "";
        const char* reset = s.color ? "\x1b[0m" : "";
        line.reserve(64 + target.size() + message.size());
        line += dim;
        line += ts;
        line += reset;
        line += ' ';
        if (s.color) line += level_color(level);
        line += name;
        line += reset;
        line += ' ';
        line += dim;
        line.append(target);
        line += ':';
        line += reset;
        line += ' ';
        line.append(message);
        for (const auto& [fname, value] : fields) {
            line += ' ';
            if (s.color) line += "\x1b[3m";
            line += fname;
            line += reset;
            line += dim;
            line += '=';
            line += reset;
            // Values are written as JSON, so a string appears in quotation marks.
            line += json::dump(value);
        }
    }
    line += '\n';
    return line;
}

// The lock is held until the whole line is out, so lines from different threads do not mix. A sink
// runs under it too and must not log an admitted event or set a sink, as the mutex is not
// recursive.
void write_line(std::string_view line) {
    std::lock_guard<std::mutex> lock(out_mutex());
    if (sink()) {
        sink()(line);
        return;
    }
    while (!line.empty()) {
        ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed stderr loses the line, never the caller
        }
        // `write` may take only part of the line; the loop goes on with the rest.
        line.remove_prefix(static_cast<size_t>(n));
    }
}

template <class Fields>
void emit(Level level, std::string_view target, std::string_view message, const Fields& fields) {
    const Setup& s = current();
    if (!admits(s, static_cast<int>(level), target)) return;
    try {
        // The line is formatted before `write_line` takes the lock, so slow formatting does not
        // hold up other threads.
        write_line(format_line(s, level, target, message, fields));
    } catch (...) {
        // Logging never throws into its caller.
    }
}

}  // namespace

void init_from_env() {
    if (g_setup.load(std::memory_order_acquire)) return;
    Setup* s = setup_from_env();
    Setup* expected = nullptr;
    // When two threads get here together, one exchange succeeds. The loser's set-up was never
    // published, so no event can be reading it and it can be deleted at once.
    if (!g_setup.compare_exchange_strong(expected, s, std::memory_order_acq_rel)) delete s;
}

namespace {

// Replaced set-ups stay reachable here: a racing event may still read one.
void replace(Setup* s) {
    static auto* retired = new std::vector<Setup*>;
    static auto* m = new std::mutex;
    // Guards the `retired` list; events do not take this lock.
    std::lock_guard<std::mutex> lock(*m);
    if (Setup* old = g_setup.exchange(s, std::memory_order_acq_rel)) retired->push_back(old);
}

}  // namespace

void reinit_from_env_for_tests() { replace(setup_from_env()); }

// The filter is always present here, so an empty one turns logging off rather than meaning "warn".
void configure(std::string_view filter, bool json, bool color) { replace(make_setup(filter, json, color)); }

void set_sink_for_tests(std::function<void(std::string_view)> s) {
    // Waits for a line being written, so the old sink gets no more lines once this returns.
    std::lock_guard<std::mutex> lock(out_mutex());
    sink() = std::move(s);
}

// Makes the same test as `emit`, so a caller can skip building costly fields for an event that
// would be dropped.
bool enabled(Level level, std::string_view target) { return admits(current(), static_cast<int>(level), target); }

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    emit(level, target, message, fields);
}

void event(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
    emit(level, target, message, fields);
}

}  // namespace qv::log
