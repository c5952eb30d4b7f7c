// A generated benchmark store kept between runs: built once under the temp
// directory, checkpointed and left without side files, so later runs (and
// copies made from it) start from the same bytes.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "corelib/sqlite/sqlite.h"
#include "corelib/store/store.h"

namespace qv::bench {

// The path of `<temp>/<dir>/<name>.db`, filled by `fill(store)` on first use.
template <typename Fill>
std::filesystem::path cached_store_file(const std::string& dir_name, const std::string& name, Fill&& fill) {
    const auto dir = std::filesystem::temp_directory_path() / dir_name;
    std::filesystem::create_directories(dir);
    const auto base = dir / (name + ".db");
    if (std::filesystem::exists(base)) return base;
    const auto building = dir / (name + ".building.db");
    for (const char* ext : {"", "-wal", "-shm"}) std::filesystem::remove(building.string() + ext);
    {
        auto s = store::CausalStore::open(building);
        if (!s.ok()) throw std::runtime_error(s.error().to_string());
        fill(*s);
        auto pc = s->conn();
        if (pc.ok()) (void)(*pc)->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    for (const char* ext : {"-wal", "-shm"}) std::filesystem::remove(building.string() + ext);
    std::filesystem::rename(building, base);
    return base;
}

// A copy of the cached store `base` for this run to write in,
// `<temp>/<run_dir>-<pid>/m.db`, so that runs never change the cached bytes.
inline std::filesystem::path copy_for_run(const std::filesystem::path& base, const std::string& run_dir) {
    const auto dir = std::filesystem::temp_directory_path() / (run_dir + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto db = dir / "m.db";
    std::filesystem::copy_file(base, db, std::filesystem::copy_options::overwrite_existing);
    return db;
}

}  // namespace qv::bench
