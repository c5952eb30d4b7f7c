/*
 * Tells whether an output path would land on a database's own files, and finds free names for
 * copies. The DatabaseFiles constructor records where each file's path leads and its device and
 * inode; check_output works out the same for the output and refuses on either match. Paths cover
 * files that do not exist yet, identities cover hard links.
 */
#include "corelib/util/database_files.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "corelib/util/files.h"

namespace qv::files {

namespace fs = std::filesystem;

namespace {

std::optional<std::pair<dev_t, ino_t>> file_id(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return std::make_pair(st.st_dev, st.st_ino);
}

// Where a write to `p` lands; a link loop lands nowhere new, so `p` itself.
fs::path landing(const fs::path& p) {
    auto target = resolve_write_target(p);
    return target.ok() ? target->path : p;
}

fs::path suffixed(const fs::path& p, std::string_view suffix) {
    fs::path out = p;
    out += std::string(suffix);
    return out;
}

// True when `p` is `dir` or lies below it (whole components compared).
bool within(const fs::path& p, const fs::path& dir) {
    // Comparing components keeps "/a/b.qv2" outside "/a/b.qv". A trailing slash on `dir` adds an
    // empty last component, which is allowed to go unmatched.
    auto [d, q] = std::mismatch(dir.begin(), dir.end(), p.begin(), p.end());
    return d == dir.end() || (std::next(d) == dir.end() && d->empty());
}

}  // namespace

bool name_is_free(const fs::path& db) {
    struct stat st {};
    if (::lstat(db.c_str(), &st) == 0) return false;
    for (std::string_view suffix : kCompanionSuffixes) {
        if (::lstat(suffixed(db, suffix).c_str(), &st) == 0) return false;
    }
    return true;
}

Result<fs::path> take_free_name(const fs::path& first, int tries,
                                const std::function<Result<bool>(const fs::path& name)>& take) {
    for (int n = 0; n < tries; ++n) {
        const fs::path name = n == 0 ? first : suffixed(first, fmt::format("-{}", n));
        // Only a filter: another process can create the name right after it, which is why `take`
        // can still answer false.
        if (!name_is_free(name)) continue;
        QV_TRY(taken, take(name));
        if (taken) return name;
    }
    return Error(fmt::format("{} and the {} names after it are taken", first.string(), tries - 1));
}

DatabaseFiles::DatabaseFiles(const fs::path& db) : db_(db) {
    const fs::path named = landing(db);
    // The database must stay at index 0, as check_output picks its message by that index.
    files_.push_back(Owned{db, named, file_id(db)});
    for (std::string_view suffix : kCompanionSuffixes) {
        // SQLite names the companions after the file a link names.
        const fs::path companion = suffixed(named, suffix);
        // With a.db linking to /d/b.db, errors show a.db-wal while the comparison uses
        // /d/b.db-wal.
        files_.push_back(Owned{suffixed(db, suffix), landing(companion), file_id(companion)});
    }
    // Without a link both bases can be equal; the repeated entry changes nothing.
    for (const fs::path& base : {db, named}) {
        const fs::path dir = suffixed(base, kStateDirSuffix);
        state_dirs_.push_back(Owned{dir, landing(dir), std::nullopt});
    }
}

Status DatabaseFiles::check_output(const fs::path& out) const {
    const auto id = file_id(out);
    const fs::path lands = landing(out);
    for (size_t i = 0; i < files_.size(); ++i) {
        const Owned& f = files_[i];
        // Both identities must be present, because two empty optionals compare equal and any new
        // output would then match any absent companion.
        if (lands != f.resolved && !(id && f.id && *id == *f.id)) continue;
        if (i == 0) return Error(fmt::format("refusing to write over the database {}", db_.string()));
        return Error(
            fmt::format("refusing to write over {}, a companion of the database {}", f.shown.string(), db_.string()));
    }
    for (const Owned& dir : state_dirs_) {
        // Directories are matched by path alone, so this also holds before the state directory
        // exists.
        if (within(lands, dir.resolved)) {
            return Error(fmt::format("refusing to write into {}, the state directory of the database {}",
                                     dir.shown.string(), db_.string()));
        }
    }
    return Status::Ok();
}

}  // namespace qv::files
