// The pages two committed states of a database in write-ahead-log mode
// differ by, read from the log itself: every commit appends a frame per page
// it wrote, and committed frames stay in place until the log begins again
// (a restart gives the log new salts, which the states carry). So what
// changed between two states of one log is the frames between them, and a
// copy of the earlier content becomes the later one by writing those pages
// alone, reading nothing else of the database.
//
// The log is read through the connection's own open file (no descriptor of
// this module's is opened or closed on a database's files, which would drop
// the process's locks on them).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "corelib/sqlite/commit_feed.h"
#include "corelib/sqlite/sqlite.h"
#include "corelib/util/result.h"

struct sqlite3_file;

namespace qv::sqlite {

// A page of the database and the last frame of the log that wrote it.
struct LogPage {
    uint32_t page = 0;
    uint32_t frame = 0;
};

// The pages written by the commits from `from` to `to`, each once with its
// last frame, in page order. `to` is the state the read transaction open on
// `conn` reads (its frames stay in place while it is open). Reads the
// headers of the frames past `from`'s only.
// nullopt when the log cannot tell: it began again since `from`, `to` is
// not an exact state, a frame is not of `to`'s log, the page size is not
// `page_size`, or the log cannot be read.
std::optional<std::vector<LogPage>> pages_written_between(Connection& conn, const StateId& from, const StateId& to,
                                                          int64_t page_size);

// As pages_written_between, and also across a restart of the log that came
// right after `from`, as the feed of `conn`'s database records it: a log
// begins again only once it is folded whole into the file, so the content
// `from` names is the file's, and what changed since is the new log's
// frames up to `to`. Sets `frames_read`, when given, to the frames whose
// headers were read. nullopt as pages_written_between, or when the log
// began again after a commit past `from`, or more than once, or the feed
// cannot tell.
std::optional<std::vector<LogPage>> pages_written_since(Connection& conn, const StateId& from, const StateId& to,
                                                        int64_t page_size, uint32_t* frames_read = nullptr);

// Reads into `out` (page_size bytes) the page of frame `frame` of the log of
// `conn`'s database. Error: SQLite's text for the read ("disk I/O error").
Status read_log_page(Connection& conn, uint32_t frame, std::span<unsigned char> out);

// Reads into `out` (page_size bytes) page `page` as the state `at` holds it,
// `at` being the state the read transaction open on `conn` reads: from the
// last frame up to `at`'s that wrote it, else from the database file. Reads
// the log's frame headers back from `at`'s last until one wrote the page.
// false when the log cannot tell (as pages_written_between). Error: SQLite's
// text for a read.
Result<bool> read_page_at(Connection& conn, const StateId& at, uint32_t page, std::span<unsigned char> out);

// The pages of one state: each from the last frame of the state's log that
// wrote it, else from the database file, as SQLite reads them. The frames'
// headers are read once per log and kept for this process (per database,
// until the log begins again), so reading a state's pages, or finding the
// pages the commits between two states of its log wrote, reads only the
// headers of frames not read before.
class StatePages {
public:
    // The state `at` that the read transaction open on `conn` reads (its
    // frames stay in place while it is open), in pages of `page_size` bytes.
    // valid() is false when the log cannot tell (as pages_written_between);
    // a state of a log no writer began (not exact, no frames) reads the
    // file's pages, but tells nothing of what was written since another.
    StatePages(Connection& conn, const StateId& at, int64_t page_size);
    ~StatePages();
    StatePages(const StatePages&) = delete;
    StatePages& operator=(const StatePages&) = delete;

    bool valid() const { return valid_; }
    int64_t page_size() const { return page_size_; }
    // Reads page `page` as `at` holds it into `out` (page_size bytes): from
    // the last frame up to `at` that wrote it, or from the file when none
    // did or that frame is no longer the log's (the log began again under a
    // reader that reads the file alone). Error: SQLite's text for the read;
    // "page out of range" for page 0.
    Status read(uint32_t page, std::span<unsigned char> out);
    // Whether `at` holds page `page` as the database file does (no frame of
    // its log up to `at` wrote it).
    bool in_file(uint32_t page);
    // Reads page `page` from the database file into `out`: `at`'s page when
    // in_file(page). Unlike read(), it may run on several threads at once
    // (a read of the log goes through the connection's log file, whose
    // reads are one at a time). Error: as read().
    Status read_file(uint32_t page, std::span<unsigned char> out) const;
    // The pages written by the commits from `from` to `at`, ascending, as
    // pages_written_since tells them (across a restart of the log right
    // after `from` too). nullopt when the log cannot tell.
    std::optional<std::vector<uint32_t>> written_since(const StateId& from);

    // What this process read of a database's log (log_pages.cpp's own).
    struct Frames;

private:
    // The last frame up to `at` that wrote page `page`: 0 when none did,
    // UINT32_MAX when what was read of the log no longer reaches `at`.
    uint32_t frame_of(uint32_t page);

    Connection& conn_;
    StateId at_;
    int64_t page_size_;
    sqlite3_file* file_;  // the database file, open on `conn_`
    bool valid_ = false;
    std::shared_ptr<Frames> frames_;
};

}  // namespace qv::sqlite
