// Fixtures of the session-reader and extractor tests: log files written into
// a temporary directory and read with one of the four readers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "corelib/session/parser.h"
#include "tests/cpp/graph_rows_util.h"

namespace qv::testing_session {

using testing_graph::TempDir;

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Writes `log` where the agent's reader looks for it (Grok: the chat log of a
// session directory) and returns the input to hand the reader.
inline session::SessionInput write_log(const TempDir& dir, session::AgentKind kind, std::string_view log) {
    if (kind == session::AgentKind::Grok) {
        write_file(dir.path / "chat_history.jsonl", log);
        return session::SessionInput::directory(dir.path);
    }
    write_file(dir.path / "session.jsonl", log);
    return session::SessionInput::file(dir.path / "session.jsonl");
}

// Parses `log` with the agent's reader; fails the test on a reader error.
inline session::ParsedSession parse_log(session::AgentKind kind, std::string_view log) {
    TempDir dir;
    auto r = session::parser_for(kind).parse(write_log(dir, kind, log));
    if (!r.ok()) {
        ADD_FAILURE() << r.error().to_string();
        return {};
    }
    return std::move(r).value();
}

}  // namespace qv::testing_session
