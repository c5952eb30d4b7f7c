#include "corelib/sqlite/open_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "corelib/util/database_mode.h"
#include "corelib/util/files.h"

namespace qv::sqlite {

namespace {

// Gives the companion `file` (status `found`) the database's permissions,
// when this process may and `file` still names it. True when it fits now.
bool narrow(const std::string& file, const struct stat& found, const struct stat& db) {
    const uid_t me = ::geteuid();
    if (me != 0 && me != found.st_uid) return false;
    // O_NONBLOCK: a FIFO swapped in meanwhile opens without waiting, and is left.
    const files::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat held {};
    if (fd.fd < 0 || ::fstat(fd.fd, &held) != 0 || held.st_dev != found.st_dev || held.st_ino != found.st_ino) {
        return false;
    }
    files::give_mode(fd.fd, files::DatabaseMode{db.st_mode & 0777, db.st_uid, db.st_gid}, false);
    return ::fstat(fd.fd, &held) == 0 && files::fits_beside(held, db) == files::Beside::kFits;
}

// Ok when the companion `file` of the database of status `db` is missing or
// may be used beside it (narrowed when it grants more and this process may).
Status check_companion(const std::string& file, const struct stat& db, const std::string& shown) {
    struct stat found {};
    if (::lstat(file.c_str(), &found) != 0) return Status::Ok();
    const auto named = [&](std::string_view text) {
        return Error(fmt::format(fmt::runtime(text), fmt::arg("db", shown), fmt::arg("file", file),
                                 fmt::arg("user", files::describe_user(found.st_uid)),
                                 fmt::arg("mode", found.st_mode & 0777), fmt::arg("db_mode", db.st_mode & 0777)));
    };
    if (!S_ISREG(found.st_mode)) return named(kMsgCompanionKind);
    switch (files::fits_beside(found, db)) {
        case files::Beside::kFits: return Status::Ok();
        case files::Beside::kOwner: return named(kMsgCompanionOwner);
        case files::Beside::kWider: break;
    }
    if (narrow(file, found, db)) return Status::Ok();
    return named(kMsgCompanionWider);
}

}  // namespace

Status check_opened_database(sqlite3* db, const std::string& shown) {
    const sqlite3_filename name = sqlite3_db_filename(db, "main");
    if (name == nullptr || *name == '\0') return Status::Ok();
    // SQLite's full name of the file: links followed, as its companions
    // are named after it.
    struct stat file {};
    if (::stat(name, &file) != 0 || !S_ISREG(file.st_mode)) return Status::Ok();
    if (file.st_nlink > 1) {
        return Error(fmt::format(fmt::runtime(kMsgOtherNames), fmt::arg("db", shown),
                                 fmt::arg("n", static_cast<unsigned long>(file.st_nlink))));
    }
    const char* wal = sqlite3_filename_wal(name);
    const char* journal = sqlite3_filename_journal(name);
    for (const std::string& companion :
         {std::string(wal ? wal : ""), std::string(name) + "-shm", std::string(journal ? journal : "")}) {
        if (companion.empty()) continue;
        QV_CHECK(check_companion(companion, file, shown));
    }
    return Status::Ok();
}

}  // namespace qv::sqlite
