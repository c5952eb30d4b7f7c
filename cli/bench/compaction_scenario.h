// The synthetic sessions of the compaction benchmark: six planted decisions
// with their outcomes, questions and gold keywords, eight filler lines, the
// two prompts, and the seeded scenario of one number of compactions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::cli::bench {

// One planted fact. The questions and keywords never enter the log.
struct CompactionFact {
    std::string_view decision;
    std::string_view outcome;
    std::string_view domain;  // task tag of its causal record
    std::string_view entity;  // looked up in the causal store
    std::string_view causal_question;
    std::span<const std::string_view> causal_keywords;  // an answer holds them all
    std::string_view factual_question;
    std::span<const std::string_view> factual_keywords;
};

// The six facts, indexed 0..5, and the eight filler lines, indexed 0..7.
std::span<const CompactionFact> compaction_facts();
std::span<const std::string_view> compaction_fillers();

// System text of every compaction call (345 bytes, CRLF line ends).
extern const std::string_view kCompactionPrompt;
// System text of every question call (174 characters).
extern const std::string_view kQuestionPrompt;

// One session: its log and the facts planted in it, in log order.
struct CompactionScenario {
    std::string log;
    std::vector<CompactionFact> facts;
};

// The session of `k` compactions with `rounds` planted facts (callers cap it
// at 6): SplitMix64 from seed + k, the six facts shuffled, then per round two
// or three fillers and the next fact's decision line. Pure.
CompactionScenario build_compaction_scenario(uint64_t seed, uint64_t k, uint64_t rounds);

}  // namespace qv::cli::bench
