/*
 * Decides whether a companion file beside a database may be opened, and makes it when it is
 * missing. A database whose name carries no claim passes at once. For a claimed one, an existing
 * companion has to be a regular file with a single link that fits beside the database, and a
 * missing one is created with the database's mode. Each refusal is logged.
 */
#include "corelib/sqlite/claimed_companions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "corelib/util/claimed_names.h"
#include "corelib/util/database_mode.h"
#include "corelib/util/log.h"

namespace qv::sqlite {

namespace {

constexpr std::string_view kLogTarget = "quorvel_core::sqlite";
constexpr std::string_view kMsgNotTheRuns = "a file beside a run's database is not the run's own; not opened";
// Looks when the name keeps changing between the look and the make.
constexpr int kTries = 4;

bool refuse(const char* companion, const struct stat* found) {
    log::warn(kLogTarget, kMsgNotTheRuns,
              {{"path", companion}, {"owner", found ? files::describe_user(found->st_uid) : std::string("?")}});
    return false;
}

}  // namespace

bool claimed_companion_usable(const char* db, const char* companion) {
    if (db == nullptr || companion == nullptr) return true;
    const files::ClaimedName claimed = files::claimed_name(db);
    if (claimed == files::ClaimedName::kNone) return true;
    struct stat run {};
    if (claimed == files::ClaimedName::kGone || ::stat(db, &run) != 0) return refuse(companion, nullptr);
    for (int attempt = 0; attempt < kTries; ++attempt) {
        struct stat found {};
        // lstat looks at the name itself, so a symbolic link fails S_ISREG instead of being judged
        // by its target.
        if (::lstat(companion, &found) == 0) {
            const bool own =
                S_ISREG(found.st_mode) && found.st_nlink == 1 && files::fits_beside(found, run) == files::Beside::kFits;
            return own || refuse(companion, &found);
        }
        if (errno != ENOENT) return refuse(companion, nullptr);
        // 0600 until it has the run file's mode: never wider meanwhile.
        const int fd = ::open(companion, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            files::give_mode(fd, files::DatabaseMode{run.st_mode & 0777, run.st_uid, run.st_gid});
            ::close(fd);
            return true;
        }
        // EEXIST means the name appeared after the look above; the next round puts that file to
        // the same test.
        if (errno != EEXIST) return refuse(companion, nullptr);
    }
    return refuse(companion, nullptr);
}

}  // namespace qv::sqlite
