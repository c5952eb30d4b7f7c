#include "corelib/util/database_mode.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "corelib/util/files.h"

namespace qv::files {

namespace fs = std::filesystem;

mode_t DatabaseMode::dir_bits() const {
    const mode_t search = ((bits & 0444) >> 2) | S_IWUSR;
    return bits | search;
}

DatabaseMode DatabaseMode::private_file() const {
    DatabaseMode p = *this;
    p.bits = 0600;
    return p;
}

namespace {

// The passwd entry of `uid`: its name and primary group, when the system
// knows it.
bool user_entry(uid_t uid, std::string* name, gid_t* group) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
    }
    if (found == nullptr) return false;
    if (name != nullptr) *name = found->pw_name;
    if (group != nullptr) *group = found->pw_gid;
    return true;
}

// Whether `uid` is a member of `gid`. This process's own user is answered
// by its own groups (they may come from elsewhere than the group file: a
// container's supplementary group); another user's by the system's records.
bool in_group(uid_t uid, gid_t gid) {
    if (uid == ::geteuid()) {
        if (::getegid() == gid) return true;
        const int n = ::getgroups(0, nullptr);
        if (n <= 0) return false;
        std::vector<gid_t> groups(static_cast<size_t>(n));
        const int got = ::getgroups(n, groups.data());
        return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
    }
    std::string name;
    gid_t primary = 0;
    if (!user_entry(uid, &name, &primary)) return false;
    if (primary == gid) return true;
    int n = 64;
    std::vector<gid_t> groups;
    for (int tries = 0; tries < 4; ++tries) {
        groups.resize(static_cast<size_t>(n));
        int count = n;
        if (::getgrouplist(name.c_str(), primary, groups.data(), &count) >= 0) {
            return std::find(groups.begin(), groups.begin() + count, gid) != groups.begin() + count;
        }
        n = std::max(count, n * 2);
    }
    return false;
}

}  // namespace

bool may_write(uid_t uid, const struct stat& db) {
    // Root writes anything; the owner may always give itself the write bit.
    if (uid == 0 || uid == db.st_uid) return true;
    if ((db.st_mode & S_IWGRP) != 0 && in_group(uid, db.st_gid)) return true;
    return (db.st_mode & S_IWOTH) != 0;
}

Beside fits_beside(const struct stat& file, const struct stat& db) {
    // A file of this process's own user holds nothing another user could
    // have put there or read from it: a reader of a memory it may not write
    // takes the log its own SQLite made beside it (its writes fail all the
    // same, as the database's permissions have it).
    if (file.st_uid != ::geteuid() && !may_write(file.st_uid, db)) return Beside::kOwner;
    if ((file.st_mode & 0777 & ~(db.st_mode & 0777)) != 0) return Beside::kWider;
    return Beside::kFits;
}

std::string describe_user(uid_t uid) {
    std::string name;
    if (user_entry(uid, &name, nullptr)) return name + " (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

std::optional<DatabaseMode> database_mode(const fs::path& db) {
    struct stat st {};
    if (db.empty() || ::stat(db.c_str(), &st) != 0) return std::nullopt;
    return DatabaseMode{st.st_mode & 0777, st.st_uid, st.st_gid};
}

void give_mode(int fd, const DatabaseMode& like, bool with_owner) {
    struct stat held {};
    if (::fstat(fd, &held) != 0) return;
    const mode_t bits = S_ISDIR(held.st_mode) ? like.dir_bits() : like.bits;
    // The owner first: a change of owner may clear bits a chmod just set.
    if (with_owner && ::geteuid() == 0 && (held.st_uid != like.uid || held.st_gid != like.gid)) {
        (void)::fchown(fd, like.uid, like.gid);
    }
    if ((held.st_mode & 0777) != bits) (void)::fchmod(fd, bits);
}

void give_mode_at(const fs::path& path, const DatabaseMode& like) {
    // O_NONBLOCK: a FIFO put there opens without waiting, and is then left.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return;
    give_mode(fd.fd, like);
}

Result<int> make_file(const fs::path& path, const DatabaseMode& like) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) return Error(std::strerror(errno));
    give_mode(fd, like);
    return fd;
}

Status make_directories(const fs::path& dir, const std::optional<DatabaseMode>& like) {
    if (!like) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return Error(ec.message());
        return Status::Ok();
    }
    // The missing directories, outermost first.
    std::vector<fs::path> missing;
    struct stat st {};
    for (fs::path p = dir; !p.empty() && ::lstat(p.c_str(), &st) != 0 && errno == ENOENT; p = p.parent_path()) {
        missing.insert(missing.begin(), p);
        if (p == p.parent_path() || !p.has_relative_path()) break;
    }
    for (const fs::path& p : missing) {
        // 0700 until it has the database's mode: never wider meanwhile.
        if (::mkdir(p.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;  // made meanwhile: its maker's
            return Error(std::strerror(errno));
        }
        const Fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.fd >= 0) give_mode(fd.fd, *like);
    }
    if (::stat(dir.c_str(), &st) != 0) return Error(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return Error(std::strerror(ENOTDIR));
    return Status::Ok();
}

}  // namespace qv::files
