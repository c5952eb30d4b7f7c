// A fresh temporary directory for a test, removed with everything in it when
// its holder goes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qv::testing {

class TempDir {
public:
    // Makes "<system temp>/<prefix>XXXXXX". Throws std::system_error when it
    // cannot (the test then fails).
    explicit TempDir(const std::string& prefix = "qv-test-");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The names in directory `d`, sorted; empty when it cannot be read.
std::vector<std::string> listing(const std::filesystem::path& d);

}  // namespace qv::testing
