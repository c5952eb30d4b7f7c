// The ids a rebuild of a database gives the causal edges and meta edges it
// writes, so that every id the database handed out names afterwards the
// lesson it was handed out for, or nothing. A written row keeps the id of
// the database's row that is the same lesson, as the import tells
// duplicates apart: the same decision and outcome texts, relation and event
// time for a causal edge; the same two texts and relation for a meta edge
// (store/lesson_identities.h). Copies of one lesson (a retired one beside
// its live one) pair in id order. Every other row gets the next id above
// all the database had handed out.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "corelib/sqlite/sqlite.h"
#include "corelib/store/lesson_identities.h"
#include "corelib/util/result.h"

// Namespace commands::io: the import's name, which takes these ids.
namespace qv::cli::commands::io {

class KeptIds {
public:
    // Reads the lessons of the database on `conn` and the ids it handed out,
    // in one read transaction; none when SQLite finds them damaged (no id of
    // such a file can be kept). Error: the database's.
    static Result<std::optional<KeptIds>> read(sqlite::Connection& conn);

    // The id of the next written causal edge of this lesson.
    int64_t edge_id(std::string_view from_text, std::string_view to_text, std::string_view relation,
                    int64_t event_time);
    // The id of the next written meta edge of this lesson.
    int64_t meta_edge_id(std::string_view from_text, std::string_view to_text, std::string_view relation);

    // The ids the database had handed out when read: every id above them
    // was given here as new.
    int64_t edges_handed_out() const { return edges_.handed_out; }
    int64_t meta_edges_handed_out() const { return meta_edges_.handed_out; }

private:
    KeptIds() = default;

    struct Row {
        store::LessonKey lesson;
        int64_t id = 0;
        bool taken = false;
    };
    struct Table {
        std::vector<Row> rows;  // by lesson, then id
        int64_t handed_out = 0;
        int64_t next_new = 0;  // the last new id given
        static Table of(const store::LessonTableRows& read);
        int64_t take(const store::LessonKey& lesson);
    };

    Table edges_;
    Table meta_edges_;
};

}  // namespace qv::cli::commands::io
