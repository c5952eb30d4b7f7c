// Replacing file writes and SHA-256 digests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "corelib/util/digest.h"
#include "corelib/util/files.h"
#include "tests/cpp/support/claim_holder.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

// Gives each test its own temporary directory. Many tests end by counting its entries, which
// catches a temporary file that a write left beside its target.
class UtilFiles : public ::testing::Test {
protected:
    // Follows links, and gives 0 when stat fails, so a missing file cannot match an expected mode
    // such as 0600.
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
    }
    // Counts the top level only; links and subdirectories count as one entry each.
    size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }
    // A file of a sweep's directory and whether the sweep keeps it.
    struct Case {
        std::string name;
        bool kept;
    };
    const qv::testing::TempDir tmp_{"qv-files-"};
    // Refers into tmp_, so it has to be declared after it: members are initialised in declaration
    // order.
    const fs::path& dir_ = tmp_.path();
};

TEST_F(UtilFiles, ReplaceKeepsModeAndFollowsLinks) {
    const fs::path f = dir_ / "out.txt";
    ASSERT_TRUE(files::replace_file(f, "one").ok());
    EXPECT_EQ(*files::read_file(f), "one");
    ::chmod(f.c_str(), 0640);
    // The default mode keeps the 0640 an existing file has; Private, further down, forces 0600
    // over it.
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
    // A missing parent directory is an error; it is not created on the way.
    auto missing = files::replace_file(dir_ / "no" / "out.txt", "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_string(), "No such file or directory");
    fs::create_directory(dir_ / "taken");
    auto onto_dir = files::replace_file(dir_ / "taken", "x");
    ASSERT_FALSE(onto_dir.ok());
    // The one entry is the directory "taken" itself, so the failed write removed whatever it had
    // made.
    EXPECT_EQ(entries(), 1u);
    auto read = files::read_file(dir_ / "none");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().to_string(), "No such file or directory");
}

TEST_F(UtilFiles, PipesAndDevicesAreWrittenInPlace) {
    // A pipe, and links to a pipe and to a device: each keeps its kind.
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path to_fifo = dir_ / "to-fifo";
    fs::create_symlink(fifo, to_fifo);
    for (const fs::path& target : {fifo, to_fifo}) {
        std::string got;
        // Opening a pipe blocks until its other end is opened too, so the reader needs its own
        // thread. It is joined before the ASSERT below, because that returns on failure and
        // destroying a joinable thread ends the process.
        std::thread reader([&] {
            std::ifstream in(fifo);
            got.assign(std::istreambuf_iterator<char>(in), {});
        });
        Status st = files::replace_file(target, "through the pipe\n");
        reader.join();
        ASSERT_TRUE(st.ok()) << target << ": " << st.error().to_string();
        EXPECT_EQ(got, "through the pipe\n") << target;
    }
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    EXPECT_TRUE(fs::is_symlink(to_fifo));

    // Writes to /dev/full fail with ENOSPC, which shows that an error met while writing in place
    // reaches the caller.
    const fs::path full = dir_ / "full";
    fs::create_symlink("/dev/full", full);
    auto refused = files::replace_file(full, "x");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "No space left on device");
    const fs::path null = dir_ / "null";
    fs::create_symlink("/dev/null", null);
    // Asking for a private mode and a deferred sync must not make a write to a device fail.
    EXPECT_TRUE(files::replace_file(null, "gone", files::FileMode::Private, files::Durability::Deferred).ok());
    for (const char* dev : {"/dev/full", "/dev/null"}) EXPECT_TRUE(fs::is_character_file(dev)) << dev;
    EXPECT_EQ(entries(), 4u) << "no temporary sibling is left";
}

TEST_F(UtilFiles, DescriptorsAreWrittenWhereTheyStand) {
    // A file opened for appending, as `>>` leaves it: every spelling of its
    // descriptor appends after what was there, and the file stays the same file.
    const fs::path log = dir_ / "app.log";
    ASSERT_TRUE(files::replace_file(log, "x\n").ok());
    // With O_APPEND each write lands at the end of the file, whatever the offset.
    files::Fd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_GE(fd.fd, 0);
    struct stat before {};
    ASSERT_EQ(::stat(log.c_str(), &before), 0);
    const std::string n = std::to_string(fd.fd);
    const fs::path link = dir_ / "to-fd";
    fs::create_symlink("/proc/self/fd/" + n, link);
    std::string want = "x\n";
    // Each pass writes the spelling it used, so the final content shows that every write arrived
    // once and in order.
    for (const fs::path& target :
         {fs::path("/dev/fd/" + n), fs::path("/proc/self/fd/" + n), fs::path("/proc/thread-self/fd/" + n), link}) {
        Status st = files::replace_file(target, target.string() + "\n");
        ASSERT_TRUE(st.ok()) << target << ": " << st.error().to_string();
        want += target.string() + "\n";
        // Resolving reports both the descriptor number and the real path of the file behind it,
        // even when reached through the link.
        auto resolved = files::resolve_write_target(target);
        ASSERT_TRUE(resolved.ok());
        EXPECT_EQ(resolved->descriptor, fd.fd) << target;
        EXPECT_EQ(resolved->path, fs::canonical(log)) << target;
    }
    EXPECT_EQ(*files::read_file(log), want);
    struct stat after {};
    ASSERT_EQ(::stat(log.c_str(), &after), 0);
    // The same inode means the log was written in place; replacing it by a rename would have left
    // a new inode, and the open descriptor on the old file.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(fs::is_symlink(link));
    // A link to a descriptor is its own write target, unlike the dangling chain in the next test,
    // which resolves to its last file.
    EXPECT_EQ(files::write_target(link), link);
    EXPECT_TRUE(files::same_file_as_descriptor(link, fd.fd));
    EXPECT_FALSE(files::same_file_as_descriptor(dir_ / "missing", fd.fd));
    EXPECT_EQ(entries(), 2u) << "no temporary sibling is left";
}

TEST_F(UtilFiles, DanglingLinksAreWrittenThroughAndLoopsRefused) {
    // A chain of relative links ending at a file not yet made: it is made, every link stays.
    fs::create_directory(dir_ / "sub");
    // Each relative link is resolved from the directory that holds it: first leads to sub/middle,
    // whose ../made.txt is then made.txt at the top.
    fs::create_symlink("sub/middle", dir_ / "first");
    fs::create_symlink("../made.txt", dir_ / "sub" / "middle");
    // The first pass creates made.txt through the dangling chain, the second replaces it once it
    // exists.
    for (const char* text : {"one", "two"}) {
        ASSERT_TRUE(files::replace_file(dir_ / "first", text).ok());
        EXPECT_EQ(*files::read_file(dir_ / "made.txt"), text);
        EXPECT_TRUE(fs::is_symlink(dir_ / "first") && fs::is_symlink(dir_ / "sub" / "middle"));
    }
    EXPECT_EQ(files::write_target(dir_ / "first"), fs::canonical(dir_) / "made.txt");

    fs::create_symlink("loop-b", dir_ / "loop-a");
    fs::create_symlink("loop-a", dir_ / "loop-b");
    auto looped = files::replace_file(dir_ / "loop-a", "x");
    ASSERT_FALSE(looped.ok());
    EXPECT_EQ(looped.error().to_string(), "Too many levels of symbolic links");
    EXPECT_TRUE(fs::is_symlink(dir_ / "loop-a") && fs::is_symlink(dir_ / "loop-b"));
    // The five are sub, first, made.txt, loop-a and loop-b.
    EXPECT_EQ(entries(), 5u) << "no temporary sibling is left";
}

TEST_F(UtilFiles, DeferredWriteStillReplacesWhole) {
    const fs::path f = dir_ / "note.md";
    ASSERT_TRUE(files::replace_file(f, "one", files::FileMode::KeepOrUmask, files::Durability::Deferred).ok());
    ASSERT_TRUE(files::replace_file(f, "two", files::FileMode::KeepOrUmask, files::Durability::Deferred).ok());
    EXPECT_EQ(*files::read_file(f), "two");
    // Deferred writes leave syncing to the caller, who can do it once for a whole batch; a path
    // that does not exist gives an error.
    EXPECT_TRUE(files::sync_filesystem(dir_).ok());
    EXPECT_FALSE(files::sync_filesystem(dir_ / "none").ok());
    EXPECT_EQ(entries(), 1u);
}

TEST_F(UtilFiles, TemporariesNoWriterClaimsAreRemoved) {
    const std::string dead = qv::testing::pid_of_no_process();
    ASSERT_FALSE(dead.empty());
    // A running process whose pid is in the name does not save the file: without a claim on it,
    // the names with the parent's pid and with this process's own are removed as well.
    const std::string live = std::to_string(::getppid());
    const std::string self = std::to_string(::getpid());
    // A writer that still runs, whose pid no process of this namespace has.
    const std::string held = "obj.tmp." + dead + ".5";
    // Only names of the form stem.tmp.pid.number are swept. The last rows each break one part of
    // it: no number, a number that is not digits, a pid that is not digits, an empty stem.
    const Case cases[] = {
        {"obj.tmp." + dead + ".0", false},
        {"obj.tmp." + dead + ".17", false},
        {"other.tmp." + dead + ".3", false},
        {"obj.tmp." + live + ".0", false},
        {"obj.tmp." + self + ".0", false},
        {held, true},
        {"obj", true},
        {"obj.tmp." + dead, true},
        {"obj.tmp." + dead + ".x", true},
        {"obj.tmp.x" + dead + ".0", true},
        {".tmp." + dead + ".0", true},
    };
    for (const auto& c : cases) ASSERT_TRUE(files::replace_file(dir_ / c.name, "x").ok());
    {
        // Holds a claim on one file until the end of this block. Its name carries a dead pid, so
        // the claim alone makes the first sweep keep it and its release lets the second remove it.
        qv::testing::ClaimHolder writer({dir_ / held});
        ASSERT_TRUE(writer.holding());
        files::remove_dead_temps(dir_);
        for (const auto& c : cases) EXPECT_EQ(fs::exists(dir_ / c.name), c.kept) << c.name;
    }
    files::remove_dead_temps(dir_);
    EXPECT_FALSE(fs::exists(dir_ / held)) << "its writer is gone";

    // Once per directory and process: a later leftover waits for the next process.
    ASSERT_TRUE(files::replace_file(dir_ / cases[0].name, "x").ok());
    // The plain sweeps above do not count as the one run: this first call still removes the
    // leftover, and only the next call does nothing.
    files::remove_dead_temps_once(dir_);
    EXPECT_FALSE(fs::exists(dir_ / cases[0].name));
    ASSERT_TRUE(files::replace_file(dir_ / cases[0].name, "x").ok());
    files::remove_dead_temps_once(dir_);
    EXPECT_TRUE(fs::exists(dir_ / cases[0].name));
    // A missing directory is tolerated; the call has no status to check and must simply return.
    files::remove_dead_temps(dir_ / "missing");
}

TEST_F(UtilFiles, CappedReads) {
    struct Case {
        size_t size, cap;
        bool ok;
    };
    // The cap is inclusive: 10 bytes pass a cap of 10, while 11 fail and the error names the cap,
    // not the size.
    const Case cases[] = {
        {0, 0, true}, {10, 10, true}, {11, 10, false}, {200000, 200000, true}, {200001, 200000, false}};
    for (const auto& c : cases) {
        const fs::path f = dir_ / "obj";
        ASSERT_TRUE(files::replace_file(f, std::string(c.size, 'x')).ok());
        auto got = files::read_file_capped(f, c.cap);
        ASSERT_EQ(got.ok(), c.ok) << c.size << " " << c.cap;
        const std::string want =
            c.ok ? std::string(c.size, 'x') : "file larger than " + std::to_string(c.cap) + " bytes";
        EXPECT_EQ(c.ok ? *got : got.error().to_string(), want);
    }
    // A pipe has no size ahead: the cap holds while reading.
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Runs beside the read, since opening either end of the pipe waits for the other. The 100000
    // bytes exceed the cap of 70000, which can only be noticed by counting what arrives.
    std::thread writer([&] {
        std::ofstream out(fifo);
        out << std::string(100000, 'y');
    });
    auto piped = files::read_file_capped(fifo, 70000);
    writer.join();
    ASSERT_FALSE(piped.ok());
    EXPECT_EQ(piped.error().to_string(), "file larger than 70000 bytes");
}

TEST_F(UtilFiles, LockFileIsExclusiveAcrossProcesses) {
    const fs::path lock_path = dir_ / "ref.lock";
    auto held = files::lock_file(lock_path);
    ASSERT_TRUE(held.ok()) << held.error().to_string();
    // Another open file description of the same file cannot take it meanwhile.
    files::Fd other(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(other.fd, 0);
    // flock belongs to the open file description, so a second open conflicts even within one
    // process. LOCK_NB makes it fail at once where it would otherwise wait forever.
    EXPECT_NE(::flock(other.fd, LOCK_EX | LOCK_NB), 0);
    held->reset();
    EXPECT_EQ(::flock(other.fd, LOCK_EX | LOCK_NB), 0);
    // The lock file is created when absent, but its parent directory is not.
    EXPECT_FALSE(files::lock_file(dir_ / "no" / "ref.lock").ok());
}

TEST(UtilDigest, KnownVectors) {
    EXPECT_EQ(digest::to_hex(digest::sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digest::to_base64(digest::sha256("")), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
    const std::string s = "foobar";
    // Views the characters as bytes without copying; the text has to outlive the call.
    auto b64 = [](std::string_view t) {
        return digest::to_base64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
    };
    EXPECT_EQ(b64(""), "");
    // Three bytes make four characters, and a shorter last group is padded: one byte gives two
    // characters and "==", two bytes give three and "=". A 32-byte digest leaves two bytes over,
    // so it encodes to 44 characters ending in one "=".
    EXPECT_EQ(b64("f"), "Zg==");
    EXPECT_EQ(b64("fo"), "Zm8=");
    EXPECT_EQ(b64("foo"), "Zm9v");
    EXPECT_EQ(b64(s), "Zm9vYmFy");
}

}  // namespace
