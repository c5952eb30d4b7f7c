/*
 * Drives the logger through its filter, its line formats, its set-up from the environment and
 * concurrent writing to stderr. Filter, format, sink and clock override are process-wide, so each
 * test installs the set-up it needs before it logs or asks what is enabled. Lines are read back
 * through a sink that collects them in memory, except in the last test, which points stderr at a
 * temporary file. What a test changes outside the logger, such as environment variables or the
 * stderr descriptor, it puts back or clears at its end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "corelib/util/clock.h"
#include "corelib/util/json.h"
#include "corelib/util/log.h"

namespace {

using namespace qv;
using log::Level;

// Collects log lines for as long as it lives. The sink holds this object's address, so it must
// stay where it was built. Two must not overlap, because the first one destroyed removes the sink
// the other still relies on.
struct Captured {
    std::string text;
    Captured() {
        log::set_sink_for_tests([this](std::string_view l) { text.append(l); });
    }
    // The destructor body runs before `text` is destroyed, so the sink is gone before the string
    // it appends to.
    ~Captured() { log::set_sink_for_tests({}); }
};

TEST(UtilLog, FilterDirectives) {
    struct Case {
        const char* filter;
        Level level;
        const char* target;
        bool admitted;
    };
    // A directive covers its target and the targets below it, so store=debug also admits
    // store::pool, while a target that no directive matches is refused even at Error. The more
    // specific directive wins: with quorvel_core=info and store=error, a Warn from store is
    // refused but an Info from memory passes. Digits work as levels too: 3 admits Info and refuses
    // Debug.
    const Case cases[] = {
        {"warn", Level::Warn, "quorvel_core::store", true},
        {"warn", Level::Error, "x", true},
        {"warn", Level::Info, "quorvel_core::store", false},
        {"", Level::Error, "quorvel_core::store", false},
        {"off", Level::Error, "a", false},
        {"INFO", Level::Info, "a", true},
        {"3", Level::Info, "a", true},
        {"3", Level::Debug, "a", false},
        {"quorvel_core::store=debug", Level::Debug, "quorvel_core::store::pool", true},
        {"quorvel_core::store=debug", Level::Error, "quorvel_core::bm25", false},
        {"quorvel_core::store=debug,warn", Level::Info, "quorvel_core::bm25", false},
        {"quorvel_core::store=debug,warn", Level::Warn, "quorvel_core::bm25", true},
        {"quorvel_core=info,quorvel_core::store=error", Level::Warn, "quorvel_core::store", false},
        {"quorvel_core=info,quorvel_core::store=error", Level::Info, "quorvel_core::memory", true},
        {"quorvel_core::store", Level::Trace, "quorvel_core::store", true},
        {"trace,quorvel_core::store=off", Level::Error, "quorvel_core::store", false},
        {"debug,", Level::Debug, "a", true},
        {" info , quorvel_core=trace ", Level::Trace, "quorvel_core::x", true},
        {"a[span]=trace", Level::Trace, "a", false},  // no event is inside a span
        // One bad directive drops the whole value for "warn".
        {"info,a=loud", Level::Info, "b", false},
        {"info,a=loud", Level::Warn, "b", true},
        {"trace,=debug", Level::Debug, "a", false},
        {"trace,a b", Level::Debug, "a", false},
    };
    for (const auto& c : cases) {
        log::configure(c.filter, false, false);
        EXPECT_EQ(log::enabled(c.level, c.target), c.admitted)
            << "'" << c.filter << "' " << static_cast<int>(c.level) << " " << c.target;
    }
}

TEST(UtilLog, LineFormats) {
    // Fixes the clock so that the timestamp can be compared literally: 1700000000 seconds after
    // the epoch is 22:13:20 UTC on 14 November 2023.
    clock::set_now_for_tests(1700000000);
    const std::string ts = "2023-11-14T22:13:20.000000Z";
    struct Case {
        // With both set, JSON wins: the last case expects no escape sequences.
        bool json, color;
        Level level;
        std::string want;
    };
    const Case cases[] = {
        {false, false, Level::Warn, ts + "  WARN quorvel_core::store: pool busy path=\"/tmp/a b\" n=3 ok=true\n"},
        {false, false, Level::Error, ts + " ERROR quorvel_core::store: pool busy path=\"/tmp/a b\" n=3 ok=true\n"},
        {false, true, Level::Info,
         "\x1b[2m" + ts +
             "\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mquorvel_core::store:\x1b[0m pool busy"
             " \x1b[3mpath\x1b[0m\x1b[2m=\x1b[0m\"/tmp/a b\" \x1b[3mn\x1b[0m\x1b[2m=\x1b[0m3"
             " \x1b[3mok\x1b[0m\x1b[2m=\x1b[0mtrue\n"},
        {true, true, Level::Debug,
         R"({"timestamp":")" + ts +
             R"(","level":"DEBUG","fields":{"message":"pool busy","path":"/tmp/a b","n":3,"ok":true},)"
             R"("target":"quorvel_core::store"})"
             "\n"},
    };
    for (const auto& c : cases) {
        log::configure("trace", c.json, c.color);
        // Built anew for each case, so `text` holds just the one line.
        Captured cap;
        log::event(c.level, "quorvel_core::store", "pool busy", {{"path", "/tmp/a b"}, {"n", 3}, {"ok", true}});
        EXPECT_EQ(cap.text, c.want);
    }
    // Invalid UTF-8 in a JSON line is replaced, never dropped.
    log::configure("trace", true, false);
    Captured cap;
    log::warn("t", "bad \xFF byte");
    // The captured text ends in a newline, which the parser accepts as whitespace. Success
    // therefore also shows that the line is a single JSON value with nothing after it.
    auto parsed = json::parse(cap.text);
    ASSERT_TRUE(parsed.ok()) << cap.text;
    EXPECT_EQ((*parsed)["fields"]["message"], "bad \xEF\xBF\xBD byte");
    clock::reset_now();
}

TEST(UtilLog, EnvironmentSetUp) {
    struct Case {
        // nullopt leaves the variable unset, which is not the same as empty: an unset filter
        // admits Warn, an empty one refuses even Error. An empty NO_COLOR, however, leaves colour
        // on.
        std::optional<std::string> filter, format, no_color;
        Level level;
        // `json` and `color` are compared only when `written` is true.
        bool written, json, color;
    };
    const std::nullopt_t unset = std::nullopt;
    const Case cases[] = {
        {unset, unset, unset, Level::Warn, true, false, true},
        {unset, unset, unset, Level::Info, false, false, true},
        {std::string(""), unset, unset, Level::Error, false, false, false},
        {std::string("\xFF"), unset, unset, Level::Warn, true, false, true},  // not UTF-8: "warn"
        {std::string("info"), std::string("json"), std::string("1"), Level::Info, true, true, false},
        {unset, std::string("JSON"), unset, Level::Warn, true, false, true},
        {unset, std::string(" json"), std::string(""), Level::Warn, true, false, true},
        {unset, unset, std::string("yes"), Level::Warn, true, false, false},
    };
    auto set = [](const char* name, const std::optional<std::string>& v) {
        if (v) {
            setenv(name, v->c_str(), 1);
        } else {
            unsetenv(name);
        }
    };
    for (const auto& c : cases) {
        set("QUORVEL_LOG", c.filter);
        set("QUORVEL_LOG_FORMAT", c.format);
        set("NO_COLOR", c.no_color);
        // Has to follow the three calls above, because it reads the variables again and replaces
        // the set-up of the previous case.
        log::reinit_from_env_for_tests();
        Captured cap;
        log::event(c.level, "quorvel_core::x", "m");
        const std::string where = c.filter.value_or("<unset>") + " / " + c.format.value_or("<unset>");
        if (!c.written) {
            EXPECT_EQ(cap.text, "") << where;
            continue;
        }
        ASSERT_FALSE(cap.text.empty()) << where;
        EXPECT_EQ(cap.text.front() == '{', c.json) << where;
        EXPECT_EQ(cap.text.find('\x1b') != std::string::npos, c.color) << where;
    }
    unsetenv("QUORVEL_LOG");
    unsetenv("QUORVEL_LOG_FORMAT");
    unsetenv("NO_COLOR");
    // An installed set-up stays in force.
    log::configure("off", false, false);
    // With the variables cleared, a fresh set-up would admit Error, as the first case's Warn
    // default shows. Error staying disabled proves that "off" was left in force.
    log::init_from_env();
    EXPECT_FALSE(log::enabled(Level::Error, "a"));
}

TEST(UtilLog, ConcurrentLinesReachStderrWhole) {
    // A writable array, since mkstemp replaces the six X characters in place.
    char path[] = "/tmp/qv-log-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Keeps a second descriptor for the real stderr, so that it can be put back after the threads
    // finish.
    int saved = dup(STDERR_FILENO);
    ASSERT_GE(dup2(fd, STDERR_FILENO), 0);
    log::configure("info", true, false);
    const std::string payload(3000, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) log::info("t", payload, {{"thread", t}, {"i", i}});
        });
    // Every thread must be done before stderr is restored, or late lines would miss the file and
    // the count.
    for (auto& th : threads) th.join();
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fd);
    // Opens the file anew by its path, so reading starts at the beginning and not at the offset
    // the writes left behind.
    std::ifstream in(path);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        // Two lines mixed together would break the JSON or alter the payload compared below.
        auto j = json::parse_strict(line);
        ASSERT_TRUE(j.ok()) << line.substr(0, 80);
        EXPECT_EQ((*j)["fields"]["message"], payload);
        ++lines;
    }
    // 8 threads times 100 lines each: none lost, none split in two.
    EXPECT_EQ(lines, 800);
    std::remove(path);
    log::configure("warn", false, false);
}

}  // namespace
