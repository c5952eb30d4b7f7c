// Replacing file writes and SHA-256 digests.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "corelib/util/digest.h"
#include "corelib/util/files.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

class UtilFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qv-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
    }
    size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }
    fs::path dir_;
};

TEST_F(UtilFiles, ReplaceKeepsModeAndFollowsLinks) {
    const fs::path f = dir_ / "out.txt";
    ASSERT_TRUE(files::replace_file(f, "one").ok());
    EXPECT_EQ(*files::read_file(f), "one");
    ::chmod(f.c_str(), 0640);
    ASSERT_TRUE(files::replace_file(f, "two").ok());
    EXPECT_EQ(*files::read_file(f), "two");
    EXPECT_EQ(mode_of(f), 0640u);
    ASSERT_TRUE(files::replace_file(f, "secret", files::FileMode::Private).ok());
    EXPECT_EQ(mode_of(f), 0600u);

    const fs::path link = dir_ / "link.txt";
    fs::create_symlink(f, link);
    ASSERT_TRUE(files::replace_file(link, "through").ok());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(*files::read_file(f), "through");
    EXPECT_EQ(entries(), 2u) << "no temporary sibling is left";
}

TEST_F(UtilFiles, FailuresLeaveNothingBehind) {
    auto missing = files::replace_file(dir_ / "no" / "out.txt", "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_string(), "No such file or directory");
    fs::create_directory(dir_ / "taken");
    auto onto_dir = files::replace_file(dir_ / "taken", "x");
    ASSERT_FALSE(onto_dir.ok());
    EXPECT_EQ(entries(), 1u);
    auto read = files::read_file(dir_ / "none");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().to_string(), "No such file or directory");
}

TEST(UtilDigest, KnownVectors) {
    EXPECT_EQ(digest::to_hex(digest::sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digest::to_base64(digest::sha256("")), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
    const std::string s = "foobar";
    auto b64 = [](std::string_view t) {
        return digest::to_base64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
    };
    EXPECT_EQ(b64(""), "");
    EXPECT_EQ(b64("f"), "Zg==");
    EXPECT_EQ(b64("fo"), "Zm8=");
    EXPECT_EQ(b64("foo"), "Zm9v");
    EXPECT_EQ(b64(s), "Zm9vYmFy");
}

}  // namespace
