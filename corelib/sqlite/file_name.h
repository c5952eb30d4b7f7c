// The name SQLite is handed for a database file. SQLite reads a name that
// begins "file:" as a URI whenever URIs are enabled (this build of the
// library enables them for every open), takes ":memory:" as a private
// in-memory database and "" as a temporary one; a path from a user, a
// setting or an argument must name the file itself. A FileName is the only
// thing Connection::open takes, and FileName::of the only way to make one,
// so no bare path reaches SQLite.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "corelib/util/result.h"

namespace qv::sqlite {

inline constexpr std::string_view kMsgNulInPath = "database path contains a NUL character";
inline constexpr std::string_view kMsgEmptyPath = "database path is empty";

class FileName {
public:
    // The name of the file at `path`: an absolute path as it is, a relative
    // one behind "./" (which no URI, nor either of SQLite's special names,
    // begins with). The same name is safe as a VACUUM INTO or ATTACH target.
    // Errors: kMsgNulInPath (the C string SQLite gets would end at the NUL
    // and name another file), kMsgEmptyPath.
    static Result<FileName> of(const std::filesystem::path& path);
    // The same, shown in messages as `shown` (the path as the user gave it,
    // where `path` is that path made absolute).
    static Result<FileName> of(const std::filesystem::path& path, const std::filesystem::path& shown);

    const std::string& str() const { return name_; }
    const char* c_str() const { return name_.c_str(); }
    // The path as it was given, for messages: what the user typed or set.
    const std::string& shown() const { return shown_; }

private:
    FileName(std::string name, std::string shown) : name_(std::move(name)), shown_(std::move(shown)) {}
    std::string name_;
    std::string shown_;
};

}  // namespace qv::sqlite
