// `quorvel bench-tokens`: what three ways of handing retrieval results to an
// agent cost in context tokens, for each query of a file, as a Markdown
// report on standard output. Needs no model and writes no file; its two edge
// searches count as accesses of the edges they return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/command.h"

namespace qv::cli::bench {

inline constexpr std::string_view kBenchTokensUsage =
    "Usage: quorvel bench-tokens --db <PATH> --queries <file> [--topk N]";

// The queries of a file's text: its lines (LF or CRLF; a last line without a
// line feed counts) trimmed of white space, blank ones skipped. "#" lines are
// queries like any other; duplicates stay.
std::vector<std::string> query_lines(std::string_view text);

// The totals block printed after the per-query rows: each strategy's total
// and its average over `queries` (> 0) rounded half to even.
std::string totals_table(size_t queries, uint64_t topk, uint64_t raw, uint64_t rrf, uint64_t layered);

// `bench-tokens [--db PATH] --queries FILE [--topk N]`. Errors: the usage
// text without a queries path, "--topk needs a value", the integer reader's
// message, "unknown flag: {}", the file's reading error, "no queries in {}",
// the store's opening error. A failed search or directory read counts as an
// empty list.
CommandResult cmd_bench_tokens(const Words& words, const Io& io);

}  // namespace qv::cli::bench
