/*
 * Checks a path and turns it into the name SQLite opens, keeping the spelling for messages apart
 * from it.
 */
#include "corelib/sqlite/file_name.h"

namespace qv::sqlite {

Result<FileName> FileName::of(const std::filesystem::path& path) { return of(path, path); }

Result<FileName> FileName::of(const std::filesystem::path& path, const std::filesystem::path& shown) {
    const std::string& name = path.native();
    if (name.find('\0') != std::string::npos) return Error(std::string(kMsgNulInPath));
    if (name.empty()) return Error(std::string(kMsgEmptyPath));
    if (path.is_absolute()) return FileName(name, shown.native());
    // A relative "file:a.db" becomes "./file:a.db"; only the name gets the prefix, not `shown`.
    return FileName("./" + name, shown.native());
}

}  // namespace qv::sqlite
