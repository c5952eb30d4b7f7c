// The compact JSON line of one share record. Snapshot commits are named by
// the hash of these lines, so their bytes are fixed here rather than left
// to a JSON library: members in the order written (callers write keys in
// ascending byte order), no blanks, strings as json::append_quoted writes
// them, reals as their shortest round-trip text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Namespace commands::io: the name the export and import commands give these
// functions, kept where every front end and the snapshot commands reach them.
namespace qv::cli::commands::io {

class CompactLine {
public:
    CompactLine& str(std::string_view key, std::string_view value);
    CompactLine& opt_str(std::string_view key, const std::optional<std::string>& value);
    CompactLine& i64(std::string_view key, int64_t value);
    CompactLine& opt_i64(std::string_view key, std::optional<int64_t> value);
    // A finite value as its shortest text, a whole value with ".0" ("1.0");
    // NaN and infinities as null.
    CompactLine& real(std::string_view key, double value);
    CompactLine& opt_bool(std::string_view key, std::optional<bool> value);

    // The finished line, without a line feed.
    std::string finish();

private:
    void key(std::string_view k);
    std::string out_ = "{";
};

// The shortest text of a finite double that reads back to it, with ".0"
// added to a whole value written without an exponent.
std::string real_text(double value);

}  // namespace qv::cli::commands::io
