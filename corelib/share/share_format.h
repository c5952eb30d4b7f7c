// The share format: one compact JSON object per line (a header, then chunk,
// edge and meta-edge records), the exchange form of a store's causal layer
// and the body of snapshot commits. Chunks are named by share ids derived
// from their text, so any store can read any file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corelib/share/share_rows.h"

// Namespace commands::io: the name the export and import commands give these
// functions, kept where every front end and the snapshot commands reach them.
namespace qv::cli::commands::io {

inline constexpr int64_t kShareFormatVersion = 1;
inline constexpr std::string_view kShareSource = "quorvel";

// Record types (the member "type").
inline constexpr std::string_view kTypeHeader = "header";
inline constexpr std::string_view kTypeChunk = "chunk";
inline constexpr std::string_view kTypeEdge = "edge";
inline constexpr std::string_view kTypeMetaEdge = "meta_edge";

// The share id of a text: "imp" and the FNV-1a 64-bit hash of its UTF-8
// bytes as 16 lowercase hex digits ("" -> "impcbf29ce484222325").
std::string imported_chunk_id(std::string_view text);
// The share id of a text whose hash is known.
std::string share_id_of_hash(uint64_t text_hash);

// The lines of the four record types, members in ascending byte order.
std::string render_header(int64_t exported_at);
std::string render_chunk(std::string_view id, std::string_view text, int64_t created_at);
// An edge or meta edge of the store under the share ids of its two chunks.
std::string render_edge(const store::ShareEdgeRow& edge, std::string_view from_id, std::string_view to_id);
std::string render_meta_edge(const store::ShareMetaEdgeRow& meta, std::string_view from_id, std::string_view to_id);

}  // namespace qv::cli::commands::io
