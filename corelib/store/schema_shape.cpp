#include "corelib/store/schema_shape.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <vector>

#include "corelib/store/schema.h"
#include "corelib/util/text.h"

namespace qv::store {

namespace {

// A database of its own in this connection's memory.
constexpr const char* kReferenceUri = "file:qv-schema-reference?mode=memory";

// The name is compared exactly here, as sqlite_master keeps names as written: a table created as
// "Chunks" is reported as missing, while the column lookups below ignore case.
constexpr std::string_view kTableSql = "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1";
constexpr std::string_view kColumns = "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)";
// A key over several columns gives one row per column under the same id; the order by seq lets
// read_foreign_keys append the columns in their declared order.
constexpr std::string_view kForeignKeys =
    "SELECT id, \"table\", \"from\", \"to\", on_update, on_delete FROM pragma_foreign_key_list(?1) ORDER BY id, seq";
constexpr std::string_view kIndexes = "SELECT name, origin FROM pragma_index_list(?1) ORDER BY name";
constexpr std::string_view kIndexSql = "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?1";
// key = 1 leaves out the extra columns, such as the rowid, that SQLite adds to the end of an index
// to find the table row.
constexpr std::string_view kIndexKeys =
    "SELECT name, \"desc\", coll FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno";
constexpr std::string_view kTriggers = "SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name";

// What differs, each a phrase after "{path} is not a store of schema
// version 19: ".
constexpr std::string_view kNoTable = "it has no table {}";
constexpr std::string_view kNoColumn = "table {} has no column {}";
// Here and in the messages below, what was found comes first and what was expected second: a
// chunks.text declared BLOB gives "column chunks.text is BLOB, not TEXT".
constexpr std::string_view kOtherType = "column {}.{} is {}, not {}";
constexpr std::string_view kUntyped = "untyped";
constexpr std::string_view kOtherCollation = "column {}.{} has collation {}, not {}";
constexpr std::string_view kNotNull = "column {}.{} is NOT NULL";
constexpr std::string_view kNoDefault = "column {}.{} is NOT NULL without the default {}";
constexpr std::string_view kOtherDefault = "column {}.{} has default {}, not {}";
constexpr std::string_view kNone = "none";
constexpr std::string_view kOtherKey = "table {} has primary key ({}), not ({})";
constexpr std::string_view kAutoincrement = "table {} has AUTOINCREMENT";
constexpr std::string_view kNoAutoincrement = "table {} has no AUTOINCREMENT";
constexpr std::string_view kRequiredColumn = "table {} has a column {} that is NOT NULL without a default";
constexpr std::string_view kExtraConstraint = "table {} has an extra constraint {}";
constexpr std::string_view kExtraForeignKey = "table {} has an extra foreign key ({}) to {}({})";
constexpr std::string_view kUnique = "UNIQUE({})";
constexpr std::string_view kNoConstraint = "table {} has no constraint {}";
constexpr std::string_view kNoIndex = "it has no index {}";
constexpr std::string_view kOtherIndex = "index {} is \"{}\", not \"{}\"";
constexpr std::string_view kExtraIndex = "table {} has an extra index {}";
constexpr std::string_view kTrigger = "it has a trigger {}";

// ---------------------------------------------------------------- SQL text

// A token of an SQL text: a bare word (keywords, names, numbers), a quoted
// name, a string literal, or one mark.
struct Token {
    // Telling Word from Name lets checks_of skip a quoted column called "check". canonical ignores
    // the kind, so chunks and "chunks" come out the same.
    enum class Kind { Word, Name, Literal, Mark } kind;
    std::string text;  // lowercase for words and names (SQLite ignores their ASCII case)
    // Byte offsets, end exclusive, from which checks_of cuts a constraint as it was written.
    size_t begin = 0;  // where it stands in the text
    size_t end = 0;
};

// ASCII classes as SQLite's tokenizer sees them, whatever locale the
// process runs in.
bool word_byte(unsigned char c) {
    // The dot is not a word byte, so 0.5 becomes three tokens. Both sides of a comparison are
    // split the same way, so equal numbers still match. Bytes from 0x80 on keep a UTF-8 name in
    // one piece.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c >= 0x80;
}

bool blank_byte(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The tokens of `sql`, comments and blanks left out.
std::vector<Token> tokens_of(std::string_view sql) {
    // Every branch below moves i forward, and a comment or quote without an end runs to the end of
    // the text, so the loop finishes on malformed input too.
    std::vector<Token> out;
    size_t i = 0;
    const size_t n = sql.size();
    // The text up to `close` (doubled: one of it), from after the opening
    // character at `at`.
    auto quoted = [&](size_t at, char close) {
        std::string text;
        size_t j = at + 1;
        while (j < n) {
            if (sql[j] == close) {
                // A doubled closing character stands for one of it: 'it''s' yields it's and
                // position 7, just past the last quote. Brackets have no such escape, so the first
                // ] ends the name.
                if (close != ']' && j + 1 < n && sql[j + 1] == close) {
                    text += close;
                    j += 2;
                    continue;
                }
                ++j;
                break;
            }
            text += sql[j++];
        }
        return std::pair(std::move(text), j);
    };
    while (i < n) {
        const auto c = static_cast<unsigned char>(sql[i]);
        if (blank_byte(c)) {
            ++i;
        } else if (sql.substr(i, 2) == "--") {
            // Comments are tested before single marks; otherwise the words inside them would
            // become tokens, and a "check (" in a comment would read as a constraint.
            const size_t eol = sql.find('\n', i);
            i = eol == std::string_view::npos ? n : eol + 1;
        } else if (sql.substr(i, 2) == "/*") {
            const size_t close = sql.find("*/", i + 2);
            i = close == std::string_view::npos ? n : close + 2;
        } else if (c == '\'') {
            auto [text, end] = quoted(i, '\'');
            // Stores the raw slice with its quotes and letter case, not the decoded text, so the
            // literal 'user' never equals the name user, nor 'User' the literal 'user'.
            out.push_back({Token::Kind::Literal, std::string(sql.substr(i, end - i)), i, end});
            i = end;
        } else if (c == '"' || c == '`' || c == '[') {
            auto [text, end] = quoted(i, c == '[' ? ']' : static_cast<char>(c));
            // The local variable text does not hide the namespace, as lookup before :: passes over
            // variables.
            out.push_back({Token::Kind::Name, text::ascii_lower(text), i, end});
            i = end;
        } else if (word_byte(c)) {
            size_t j = i;
            while (j < n && word_byte(static_cast<unsigned char>(sql[j]))) ++j;
            out.push_back({Token::Kind::Word, text::ascii_lower(sql.substr(i, j - i)), i, j});
            i = j;
        } else {
            out.push_back({Token::Kind::Mark, std::string(1, sql[i]), i, i + 1});
            ++i;
        }
    }
    return out;
}

// `tokens` in one spelling, so that texts differing only in blanks,
// comments, ASCII case of names and quoting of names compare equal.
std::string canonical(const std::vector<Token>& tokens, size_t from = 0, size_t to = std::string::npos) {
    // Joins the tokens from `from` up to but not including `to` with single spaces: ON
    // Chunks("ID") becomes on chunks ( id ). The default `to` is cut down to the number of tokens.
    std::string out;
    for (size_t i = from; i < std::min(to, tokens.size()); ++i) {
        if (!out.empty()) out += ' ';
        out += tokens[i].text;
    }
    return out;
}

std::string canonical_sql(std::string_view sql) { return canonical(tokens_of(sql)); }

// A CHECK constraint of a table: its canonical text and as written.
struct Check {
    // Starts at the opening bracket, so a constraint given a name with CONSTRAINT equals an
    // unnamed one with the same condition.
    std::string canonical;
    std::string written;
};

// Every CHECK constraint in a CREATE TABLE text, column and table ones alike.
std::vector<Check> checks_of(std::string_view create_table) {
    std::vector<Check> out;
    const std::vector<Token> tokens = tokens_of(create_table);
    // The bound i + 1 keeps tokens[i + 1] in range and ends the loop at once on an empty list.
    for (size_t i = 0; i + 1 < tokens.size(); ++i) {
        if (tokens[i].kind != Token::Kind::Word || tokens[i].text != "check" || tokens[i + 1].text != "(") continue;
        int depth = 0;
        size_t j = i + 1;
        for (; j < tokens.size(); ++j) {
            // Only marks count towards the depth; a bracket inside a literal is part of that one
            // token. For CHECK(relation IN ('a')) the depth goes 1, 2, 1, 0, and j stops at the
            // last bracket.
            if (tokens[j].kind != Token::Kind::Mark) continue;
            if (tokens[j].text == "(") ++depth;
            if (tokens[j].text == ")" && --depth == 0) break;
        }
        if (j == tokens.size()) break;  // unbalanced: SQLite would not have stored it
        out.push_back({canonical(tokens, i + 1, j + 1),
                       std::string(create_table.substr(tokens[i].begin, tokens[j].end - tokens[i].begin))});
        // Continues after the closing bracket, so nothing inside a condition is taken for another
        // constraint.
        i = j;
    }
    return out;
}

// SQLite's type affinity of a declared type (its rules, in their order).
std::string affinity(std::string_view declared) {
    // Comparing affinities lets INT and BIGINT pass for INTEGER, and VARCHAR(20) for TEXT. The
    // order of the tests matters: "FLOATING POINT" contains "int" and is integer, not real.
    const std::string t = text::ascii_lower(declared);
    if (t.find("int") != std::string::npos) return "integer";
    if (t.find("char") != std::string::npos || t.find("clob") != std::string::npos ||
        t.find("text") != std::string::npos) {
        return "text";
    }
    if (t.empty() || t.find("blob") != std::string::npos) return "blob";
    if (t.find("real") != std::string::npos || t.find("floa") != std::string::npos ||
        t.find("doub") != std::string::npos) {
        return "real";
    }
    return "numeric";
}

// ---------------------------------------------------------------- shapes

struct Column {
    std::string name;
    std::string type;  // as declared
    // Lowercase; "binary" when SQLite names none.
    std::string collation;
    bool not_null = false;
    // Empty when there is no DEFAULT clause. This form goes into messages; default_canonical is
    // the one compared, so spacing inside an expression does not matter.
    std::optional<std::string> default_value;  // as written
    std::optional<std::string> default_canonical;
    int key_position = 0;  // in the primary key, from 1; 0 outside it
    bool autoincrement = false;
};

struct TableShape {
    std::vector<Column> columns;
    std::vector<Check> checks;
    std::vector<std::string> foreign_keys;  // "({from}) to {table}({to}) ..." each, canonical
    // Maps each entry of foreign_keys to the finished message that reports it as extra.
    std::map<std::string, std::string> foreign_keys_shown;
    std::vector<std::string> uniques;            // key columns of each UNIQUE constraint
    std::map<std::string, std::string> indexes;  // named index -> its CREATE INDEX as stored
    // The pointer leads into columns, so it holds only while the shape lives and the vector is not
    // changed; nullptr when no column has that name.
    const Column* column(std::string_view name) const {
        for (const Column& c : columns) {
            if (text::ascii_lower(c.name) == text::ascii_lower(name)) return &c;
        }
        return nullptr;
    }
    std::string primary_key() const {
        std::vector<const Column*> key;
        for (const Column& c : columns) {
            if (c.key_position > 0) key.push_back(&c);
        }
        // Key order can differ from column order, and it is part of the comparison: bm25_index has
        // to give "token, chunk_id". The result is empty for a table without a declared key.
        std::sort(key.begin(), key.end(), [](auto* a, auto* b) { return a->key_position < b->key_position; });
        std::string out;
        for (const Column* c : key) out += (out.empty() ? "" : ", ") + text::ascii_lower(c->name);
        return out;
    }
    bool autoincrement() const {
        return std::any_of(columns.begin(), columns.end(), [](const Column& c) { return c.autoincrement; });
    }
};

// Gives the first column of the first row. No row and a NULL value both come back as nullopt, so
// the caller cannot tell them apart.
Result<std::optional<std::string>> text_of(sqlite::Connection& conn, std::string_view sql, std::string_view name) {
    QV_TRY(stmt, conn.prepare(sql));
    QV_CHECK(stmt.bind(1, name));
    QV_TRY(row, stmt.step());
    if (!row || stmt.is_null(0)) return std::optional<std::string>();
    return std::optional<std::string>(stmt.column_text(0));
}

Status read_columns(sqlite::Connection& conn, const std::string& table, TableShape& shape) {
    QV_TRY(stmt, conn.prepare(kColumns));
    QV_CHECK(stmt.bind(1, table));
    for (;;) {
        QV_TRY(row, stmt.step());
        if (!row) break;
        Column c;
        c.name = stmt.column_text(0);
        c.type = stmt.column_text(1);
        c.not_null = stmt.column_int64(2) != 0;
        if (!stmt.is_null(3)) {
            c.default_value = stmt.column_text(3);
            c.default_canonical = canonical_sql(*c.default_value);
        }
        c.key_position = static_cast<int>(stmt.column_int64(4));
        const char* collation = nullptr;
        int autoincrement = 0;
        const int rc = sqlite3_table_column_metadata(conn.raw(), "main", table.c_str(), c.name.c_str(), nullptr,
                                                     &collation, nullptr, nullptr, &autoincrement);
        if (rc != SQLITE_OK) return conn.error_from(rc);
        c.collation = text::ascii_lower(collation != nullptr ? collation : "binary");
        c.autoincrement = autoincrement != 0;
        shape.columns.push_back(std::move(c));
    }
    return Status::Ok();
}

// The primary key of `table`, for a foreign key that names no parent column.
Result<std::string> parent_key(sqlite::Connection& conn, const std::string& table) {
    // Makes REFERENCES chunks equal to REFERENCES chunks(id), since SQLite takes the parent's
    // primary key when no column is given.
    TableShape parent;
    QV_CHECK(read_columns(conn, table, parent));
    return parent.primary_key();
}

Status read_foreign_keys(sqlite::Connection& conn, const std::string& table, TableShape& shape) {
    struct Key {
        std::string parent, from, to, actions;
        bool to_named = true;
    };
    std::map<int64_t, Key> keys;
    {
        QV_TRY(stmt, conn.prepare(kForeignKeys));
        QV_CHECK(stmt.bind(1, table));
        for (;;) {
            QV_TRY(row, stmt.step());
            if (!row) break;
            // The first row of an id creates its entry; later rows add their columns to it.
            Key& k = keys[stmt.column_int64(0)];
            k.parent = text::ascii_lower(stmt.column_text(1));
            k.from += (k.from.empty() ? "" : ", ") + text::ascii_lower(stmt.column_text(2));
            if (stmt.is_null(3)) k.to_named = false;
            k.to += (k.to.empty() ? "" : ", ") + text::ascii_lower(stmt.column_text(3));
            k.actions = fmt::format("ON UPDATE {} ON DELETE {}", stmt.column_text(4), stmt.column_text(5));
        }
    }
    for (auto& [id, k] : keys) {
        if (!k.to_named) {
            QV_TRY(key, parent_key(conn, k.parent));
            // Replaces whatever the loop gathered in k.to from the NULL columns.
            k.to = key;
        }
        // For causal_edges this gives "(from_id) chunks(id) ON UPDATE NO ACTION ON DELETE NO
        // ACTION". The actions are part of the key, so a CASCADE makes it a different foreign key.
        std::string canonical_key = fmt::format("({}) {}({}) {}", k.from, k.parent, k.to, k.actions);
        // Has to come before the next line, which moves canonical_key away.
        shape.foreign_keys_shown[canonical_key] = fmt::format(kExtraForeignKey, table, k.from, k.parent, k.to);
        shape.foreign_keys.push_back(std::move(canonical_key));
    }
    return Status::Ok();
}

// The key columns of index `name`, with their order and collation when not
// the default ones.
Result<std::string> index_keys(sqlite::Connection& conn, const std::string& name) {
    QV_TRY(stmt, conn.prepare(kIndexKeys));
    QV_CHECK(stmt.bind(1, name));
    std::string out;
    for (;;) {
        QV_TRY(row, stmt.step());
        if (!row) break;
        if (!out.empty()) out += ", ";
        out += text::ascii_lower(stmt.column_text(0));
        if (stmt.column_int64(1) != 0) out += " DESC";
        if (const std::string coll = text::ascii_lower(stmt.column_text(2)); coll != "binary")
            out += " COLLATE " + coll;
    }
    return out;
}

Status read_indexes(sqlite::Connection& conn, const std::string& table, TableShape& shape) {
    struct Index {
        std::string name, origin;
    };
    std::vector<Index> found;
    {
        QV_TRY(stmt, conn.prepare(kIndexes));
        QV_CHECK(stmt.bind(1, table));
        for (;;) {
            QV_TRY(row, stmt.step());
            if (!row) break;
            found.push_back({stmt.column_text(0), stmt.column_text(1)});
        }
    }
    for (const Index& index : found) {
        // A UNIQUE constraint has an index whose name SQLite chose, so it is compared by its key
        // columns. An index from CREATE INDEX is compared by name and text, and that includes
        // CREATE UNIQUE INDEX, which does not count as a UNIQUE constraint here.
        if (index.origin == "u") {
            QV_TRY(keys, index_keys(conn, index.name));
            shape.uniques.push_back(std::move(keys));
        } else if (index.origin == "c") {
            QV_TRY(sql, text_of(conn, kIndexSql, index.name));
            shape.indexes[index.name] = sql.value_or("");
        }
        // origin "pk": the primary key, compared through the columns.
    }
    return Status::Ok();
}

// The shape of `table`, or nullopt when there is no such table.
Result<std::optional<TableShape>> shape_of(sqlite::Connection& conn, const std::string& table) {
    QV_TRY(sql, text_of(conn, kTableSql, table));
    if (!sql) return std::optional<TableShape>();
    TableShape shape;
    shape.checks = checks_of(*sql);
    QV_CHECK(read_columns(conn, table, shape));
    QV_CHECK(read_foreign_keys(conn, table, shape));
    QV_CHECK(read_indexes(conn, table, shape));
    return std::optional<TableShape>(std::move(shape));
}

// ---------------------------------------------------------------- comparison

std::optional<std::string> column_difference(const std::string& table, const Column& ref, const Column* got) {
    if (got == nullptr) return fmt::format(kNoColumn, table, ref.name);
    // Compares what the types do but shows them as declared; an empty type appears as "untyped".
    if (affinity(got->type) != affinity(ref.type)) {
        return fmt::format(kOtherType, table, ref.name, got->type.empty() ? kUntyped : got->type, ref.type);
    }
    if (got->collation != ref.collation) {
        return fmt::format(kOtherCollation, table, ref.name, got->collation, ref.collation);
    }
    // Only the stricter side is reported: a nullable column where the reference says NOT NULL
    // still takes every value the reference takes.
    if (got->not_null && !ref.not_null) return fmt::format(kNotNull, table, ref.name);
    // A NOT NULL column without a default is named by every write: a default
    // of either side is never used there.
    const bool default_used = !ref.not_null || ref.default_value;
    // got->not_null implies ref.not_null here, since the check above has returned otherwise;
    // default_used then means the reference has a default, so *ref.default_value exists. A
    // chunks.q_value without its default gives "column chunks.q_value is NOT NULL without the
    // default 0.5".
    if (default_used && got->not_null && !got->default_value) {
        return fmt::format(kNoDefault, table, ref.name, *ref.default_value);
    }
    // Covers a default the reference lacks as well: sparse_code with DEFAULT 'x' gives "has
    // default 'x', not none".
    if (default_used && got->default_value && got->default_canonical != ref.default_canonical) {
        return fmt::format(kOtherDefault, table, ref.name, *got->default_value,
                           ref.default_value.value_or(std::string(kNone)));
    }
    return std::nullopt;
}

template <class T>
bool holds(const std::vector<T>& list, const T& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

std::optional<std::string> table_difference(const std::string& table, const TableShape& ref, const TableShape& got) {
    // Columns come first, so the key comparison below already knows that every reference column is
    // present. Only the first difference found is returned.
    for (const Column& c : ref.columns) {
        if (auto d = column_difference(table, c, got.column(c.name))) return d;
    }
    if (got.primary_key() != ref.primary_key()) {
        return fmt::format(kOtherKey, table, got.primary_key(), ref.primary_key());
    }
    if (got.autoincrement() != ref.autoincrement()) {
        // fmt checks format strings at compile time; one chosen at run time has to be wrapped in
        // fmt::runtime.
        return fmt::format(fmt::runtime(ref.autoincrement() ? kNoAutoincrement : kAutoincrement), table);
    }
    for (const Column& c : got.columns) {
        // An INSERT written for the reference does not name this column and would fail. Extra
        // columns that are nullable or have a default pass.
        if (ref.column(c.name) == nullptr && c.not_null && !c.default_value) {
            return fmt::format(kRequiredColumn, table, c.name);
        }
    }
    std::vector<std::string> ref_checks;
    for (const Check& c : ref.checks) ref_checks.push_back(c.canonical);
    for (const Check& c : got.checks) {
        // Looks one way only: an extra CHECK may reject rows the reference accepts, while one
        // missing from the database is not reported. Foreign keys below are treated alike.
        if (!holds(ref_checks, c.canonical)) return fmt::format(kExtraConstraint, table, c.written);
    }
    for (const std::string& k : got.foreign_keys) {
        // at() finds the key because read_foreign_keys files every key in both containers.
        if (!holds(ref.foreign_keys, k)) return got.foreign_keys_shown.at(k);
    }
    for (const std::string& u : ref.uniques) {
        // UNIQUE is compared both ways. Without it duplicates get in, and an ON CONFLICT clause
        // naming these columns fails to compile in SQLite; an extra one rejects rows the reference
        // accepts.
        if (!holds(got.uniques, u)) return fmt::format(kNoConstraint, table, fmt::format(kUnique, u));
    }
    for (const std::string& u : got.uniques) {
        if (!holds(ref.uniques, u)) return fmt::format(kExtraConstraint, table, fmt::format(kUnique, u));
    }
    for (const auto& [name, sql] : ref.indexes) {
        auto it = got.indexes.find(name);
        if (it == got.indexes.end()) return fmt::format(kNoIndex, name);
        // Equal up to blanks, comments, case and quoting; the message shows both texts as stored.
        if (canonical_sql(it->second) != canonical_sql(sql)) return fmt::format(kOtherIndex, name, it->second, sql);
    }
    for (const auto& [name, sql] : got.indexes) {
        if (!ref.indexes.count(name)) return fmt::format(kExtraIndex, table, name);
    }
    return std::nullopt;
}

}  // namespace

// Three outcomes: a phrase for the first difference, nullopt when the layouts match, and an Error
// when the comparison itself could not be carried out.
Result<std::optional<std::string>> schema_difference(sqlite::Connection& conn) {
    QV_TRY(reference, sqlite::Connection::open_uri(kReferenceUri, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    QV_CHECK(reference.exec(SCHEMA_BATCH));
    std::vector<std::pair<std::string, TableShape>> tables;
    // Reads all tables before comparing any, so a missing table is reported ahead of a smaller
    // difference in an earlier one.
    for (std::string_view name : kTableNames) {
        const std::string table(name);
        QV_TRY(got, shape_of(conn, table));
        if (!got) return std::optional<std::string>(fmt::format(kNoTable, table));
        tables.emplace_back(table, std::move(*got));
    }
    for (const auto& [table, got] : tables) {
        QV_TRY(ref, shape_of(reference, table));
        // Happens when kTableNames and SCHEMA_BATCH disagree. That lies in the program, not in the
        // database being checked, so it is an Error and not a difference.
        if (!ref) return Error(fmt::format(kNoTable, table));
        if (auto d = table_difference(table, *ref, got)) return d;
    }
    // SCHEMA_BATCH creates no triggers, so there is nothing to compare with: the first one by name
    // is the difference.
    QV_TRY(stmt, conn.prepare(kTriggers));
    QV_TRY(row, stmt.step());
    if (row) return std::optional<std::string>(fmt::format(kTrigger, stmt.column_text(0)));
    return std::optional<std::string>();
}

}  // namespace qv::store
