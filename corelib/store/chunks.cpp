#include "corelib/store/chunks.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstdio>

#include "corelib/bm25/bm25.h"
#include "corelib/patterns/tokenizer.h"
#include "corelib/store/store.h"
#include "corelib/util/fnv.h"
#include "corelib/util/text.h"

namespace qv::store {
namespace {

constexpr std::string_view SELECT_CHUNK_BY_TEXT = "SELECT id FROM chunks WHERE text = ?1 ORDER BY created_at ASC LIMIT 1";
// Signatures of the stored texts long enough to be compared.
constexpr std::string_view SELECT_SIGNATURES =
    "SELECT id, sparse_code FROM chunks WHERE sparse_code IS NOT NULL AND length(text) >= 20";
constexpr std::string_view INSERT_CHUNK =
    "INSERT INTO chunks (id, text, created_at, sparse_code) VALUES (?1, ?2, ?3, ?4)";

constexpr size_t NEAR_DUPLICATE_MIN_CHARS = 20;
constexpr int NEAR_DUPLICATE_MAX_BITS = 2;
constexpr int MAX_ID_ATTEMPTS = 4;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string to_string(const SparseCode& code) { return fmt::format("{:016x}{:016x}", code.high, code.low); }

SparseCode sparse_code(std::string_view text) {
    auto tokens = patterns::tokenizer::tokenize(text, false);
    if (tokens.empty()) tokens.push_back(text::to_lower(text));
    std::array<int64_t, 128> votes{};
    for (const auto& t : tokens) {
        const uint64_t h1 = hash::fnv1a64(t);
        const uint64_t h2 = hash::fnv1a64_update(h1, "#2");
        for (int i = 0; i < 64; ++i) {
            votes[i] += ((h1 >> i) & 1U) ? 1 : -1;
            votes[64 + i] += ((h2 >> i) & 1U) ? 1 : -1;
        }
    }
    SparseCode code;
    for (int i = 0; i < 64; ++i) {
        if (votes[i] > 0) code.low |= uint64_t{1} << i;
        if (votes[64 + i] > 0) code.high |= uint64_t{1} << i;
    }
    return code;
}

int hamming_distance(const SparseCode& a, const SparseCode& b) {
    return std::popcount(a.low ^ b.low) + std::popcount(a.high ^ b.high);
}

std::optional<SparseCode> parse_sparse_code(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (hex_value(c) < 0) return std::nullopt;
    }
    while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
    if (text.size() > 32) return std::nullopt;
    SparseCode code;
    for (char c : text) {
        code.high = (code.high << 4) | (code.low >> 60);
        code.low = (code.low << 4) | static_cast<uint64_t>(hex_value(c));
    }
    return code;
}

std::string make_chunk_id(std::string_view prefix, int64_t created_at, uint64_t counter) {
    std::string letter = prefix.empty() ? std::string("c") : text::take_chars(prefix, 1);
    return fmt::format("{}{}{}", letter, created_at, counter);
}

std::string near_duplicate_note(std::string_view existing_id) {
    return fmt::format("chunk reuse: near-duplicate of {} (hamming \u2264 2) \u2014 exact text differs, keeping separate node",
                       existing_id);
}

Result<std::string> upsert_chunk(sqlite::Connection& conn, std::string_view text, int64_t created_at,
                                 std::string_view prefix) {
    QV_TRY(written, write_chunk(conn, text, created_at, prefix));
    return std::move(written.id);
}

Result<ChunkWrite> write_chunk(sqlite::Connection& conn, std::string_view text, int64_t created_at,
                               std::string_view prefix) {
    {
        QV_TRY(find, conn.prepare_cached(SELECT_CHUNK_BY_TEXT));
        QV_CHECK(find.bind(1, text));
        QV_TRY(found, find.step());
        if (found) {
            QV_TRY(id, find.get_text(0));
            find.reset();
            QV_CHECK(bm25::index_chunk(conn, id, text));
            return ChunkWrite{std::move(id), true};
        }
    }

    const SparseCode code = sparse_code(text);
    if (text::char_count(text) >= NEAR_DUPLICATE_MIN_CHARS) {
        QV_TRY(scan, conn.prepare_cached(SELECT_SIGNATURES));
        while (true) {
            QV_TRY(row, scan.step());
            if (!row) break;
            QV_TRY(id, scan.get_text(0));
            QV_TRY(stored, scan.get_text(1));
            auto other = parse_sparse_code(stored);
            if (other && hamming_distance(code, *other) <= NEAR_DUPLICATE_MAX_BITS) {
                std::fputs((near_duplicate_note(id) + "\n").c_str(), stderr);
            }
        }
    }

    const std::string code_text = to_string(code);
    QV_TRY(insert, conn.prepare_cached(INSERT_CHUNK));
    for (int attempt = 0; attempt < MAX_ID_ATTEMPTS; ++attempt) {
        std::string id = make_chunk_id(prefix, created_at, CHUNK_ID_COUNTER.fetch_add(1));
        QV_CHECK(insert.bind_all(id, text, created_at, code_text));
        auto done = insert.execute();
        if (done.ok()) {
            QV_CHECK(bm25::index_chunk(conn, id, text));
            return ChunkWrite{std::move(id), false};
        }
        if (done.error().message.find("UNIQUE") == std::string::npos) return done.error();
    }
    return Error("chunk id collision after 4 retries");
}

std::string normalize_text(std::string_view text) {
    std::string out;
    for (const auto& word : text::split_whitespace(text::to_lower(text))) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

}  // namespace qv::store
