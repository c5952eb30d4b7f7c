#include "corelib/util/claimed_names.h"

#include <sys/stat.h>

#include <atomic>
#include <compare>
#include <map>
#include <optional>
#include <string>

#include "corelib/util/mutex.h"

namespace qv::files {

namespace fs = std::filesystem;

namespace {

// A name as its directory's device and inode and its last component: the
// same name however a path spells its directory (relative, absolute, through
// a link).
struct NameKey {
    dev_t dir_dev;
    ino_t dir_ino;
    std::string name;
    auto operator<=>(const NameKey&) const = default;
};

struct FileKey {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileKey&) const = default;
};

std::optional<NameKey> key_of(const fs::path& path) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
    return NameKey{st.st_dev, st.st_ino, path.filename().string()};
}

Mutex names_mu;
// Never destroyed: a detached worker may still open a database at exit.
std::multimap<NameKey, FileKey>* const names PT_GUARDED_BY(names_mu) = new std::multimap<NameKey, FileKey>();
// How many names are noted: an open of any database reads it, and only
// while a run holds a name does it look further.
std::atomic<size_t> noted{0};

}  // namespace

void note_claimed_name(const fs::path& path, dev_t dev, ino_t ino) {
    const auto key = key_of(path);
    if (!key) return;
    MutexLock lock(names_mu);
    names->emplace(*key, FileKey{dev, ino});
    noted.store(names->size(), std::memory_order_release);
}

void forget_claimed_name(dev_t dev, ino_t ino) {
    MutexLock lock(names_mu);
    for (auto it = names->begin(); it != names->end(); ++it) {
        if (it->second == FileKey{dev, ino}) {
            names->erase(it);
            break;
        }
    }
    noted.store(names->size(), std::memory_order_release);
}

ClaimedName claimed_name(const fs::path& path) {
    if (noted.load(std::memory_order_acquire) == 0) return ClaimedName::kNone;
    const auto key = key_of(path);
    if (!key) return ClaimedName::kNone;
    struct stat st {};
    const bool named = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    MutexLock lock(names_mu);
    auto [first, last] = names->equal_range(*key);
    if (first == last) return ClaimedName::kNone;
    for (auto it = first; it != last; ++it) {
        if (named && it->second == FileKey{st.st_dev, st.st_ino}) return ClaimedName::kClaimedFile;
    }
    return ClaimedName::kGone;
}

}  // namespace qv::files
