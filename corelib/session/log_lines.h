// The reading rules every session-log reader shares: the metadata test, the
// whole-file read, line splitting, blank lines, one strict JSON value per
// line, and the length rule of assistant texts.
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/session/parsed_session.h"
#include "corelib/util/json.h"
#include "corelib/util/result.h"

namespace qv::session::lines {

// "Session file not found: {}" (the three file readers).
inline constexpr const char* kMsgFileNotFound = "Session file not found: {}";

// The first two shared rules for the readers of one log file: a directory
// input fails with `refusal` (its "{}" filled with the path), a path without
// metadata with "Session file not found: {path}".
Status check_file_input(const SessionInput& input, const char* refusal);

// The file's text, validated as UTF-8. A log cut off mid-write (its last
// bytes the start of an unfinished character) keeps everything up to its
// last line feed: that last line could not parse anyway. Error: the read's
// text, or "cannot read {path}: invalid UTF-8 at byte {n}" for invalid UTF-8
// anywhere else.
Result<std::string> read_log(const std::filesystem::path& path);

// Calls `on_line` with each line of `text` that is not blank. Lines end at
// each line feed, a carriage return right before it going with it; a last
// line without a line feed is still a line (a carriage return at its end
// kept). A line of only Unicode White_Space is blank.
void for_each_line(std::string_view text, const std::function<void(std::string_view)>& on_line);

// Reads `path` with read_log and calls `on_record` with every non-blank line
// that parses as one JSON value with only JSON white space around it and no
// member of `strict_fields` repeated within one object; other lines are
// skipped silently. Error: read_log's, before any record is handed out.
Status for_each_record(const std::filesystem::path& path, std::initializer_list<std::string_view> strict_fields,
                       const std::function<void(const json::Json&)>& on_record);

// Appends `text` to `texts` when it has at least 100 bytes (measured as
// stored, before any trimming).
void keep_assistant_text(std::vector<std::string>& texts, std::string_view text);

}  // namespace qv::session::lines
