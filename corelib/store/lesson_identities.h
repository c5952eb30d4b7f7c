// The lessons of a store as rebuilds and restores tell them apart, so that
// an id the store handed out goes on naming the lesson it was handed out
// for: a causal edge is its decision and outcome texts, relation and event
// time; a meta edge its two texts and relation. Texts are told apart as the
// share format names chunks, by the FNV-1a hash of the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corelib/sqlite/sqlite.h"
#include "corelib/util/result.h"

namespace qv::store {

struct LessonKey {
    uint64_t from_text = 0;
    uint64_t to_text = 0;
    uint64_t relation = 0;
    int64_t event_time = 0;  // causal edges; 0 for meta edges
    auto operator<=>(const LessonKey&) const = default;
};

LessonKey edge_lesson(std::string_view from_text, std::string_view to_text, std::string_view relation,
                      int64_t event_time);
LessonKey meta_edge_lesson(std::string_view from_text, std::string_view to_text, std::string_view relation);

// One row of causal_edges or meta_causal_edges: its id, and its lesson when
// both its chunk rows exist.
struct LessonRow {
    int64_t id = 0;
    std::optional<LessonKey> lesson;
};

// Every row of one of those tables, live or retired, ascending id, and the
// highest id the table handed out (id_counters.h).
struct LessonTableRows {
    std::vector<LessonRow> rows;
    int64_t handed_out = 0;
};

struct StoreLessons {
    LessonTableRows edges;
    LessonTableRows meta_edges;
};

// Reads both tables and their ids handed out in one read transaction on
// `conn`; a table the file lacks has no rows and handed out nothing. Reads
// the tables and the chunks whole: never under a write lock. Error: the
// database's.
Result<StoreLessons> read_lessons(sqlite::Connection& conn);

// As read_lessons, for a file whose content is about to be replaced: none
// when SQLite finds the rows damaged (SQLITE_CORRUPT, SQLITE_NOTADB). Such a
// file is what a checkout or a restore is there to mend, and which lesson
// an id of it named can no longer be told.
Result<std::optional<StoreLessons>> read_lessons_unless_damaged(sqlite::Connection& conn);

// Chunk id -> FNV-1a hash of its text, for every chunk. Error: the
// database's.
using ChunkTextHashes = std::unordered_map<std::string, uint64_t>;
Result<ChunkTextHashes> chunk_text_hashes(sqlite::Connection& conn);

}  // namespace qv::store
