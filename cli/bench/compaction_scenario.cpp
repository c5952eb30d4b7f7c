/*
 * Builds the synthetic session logs for the compaction benchmark from fixed tables of facts and
 * filler lines. One generator, seeded from the seed and k, first shuffles the facts and then picks
 * the fillers around each planted decision. The result carries the log together with the facts in
 * the order they were planted, so the caller knows what to ask about. Because all choices come
 * from that one stream, adding, dropping or reordering a draw changes the sessions that existing
 * seeds produce.
 */
#include "cli/bench/compaction_scenario.h"

#include <array>

#include <fmt/format.h>

#include "cli/bench/seeded_shuffle.h"

namespace qv::cli::bench {
namespace {

constexpr std::string_view kLogHead = "session log — synthetic bench scenario\n";
constexpr std::string_view kFactLine = "agent: decision — {}. outcome — {}.\n";

// The keyword lists are named arrays because a CompactionFact holds only spans: the arrays must
// have static storage to outlive the facts and to be usable in the constexpr table below.
constexpr std::array<std::string_view, 1> kStampede = {"stampede"};
constexpr std::array<std::string_view, 1> kRedisVersion = {"7.2.4"};
constexpr std::array<std::string_view, 1> kMutex = {"mutex"};
constexpr std::array<std::string_view, 1> kTokioVersion = {"1.38"};
constexpr std::array<std::string_view, 1> kGzip = {"gzip"};
constexpr std::array<std::string_view, 1> kKafkaVersion = {"3.7.0"};
constexpr std::array<std::string_view, 1> kBlock = {"block"};
constexpr std::array<std::string_view, 1> kHadoopVersion = {"3.3.6"};
constexpr std::array<std::string_view, 1> kBackup = {"backup"};
constexpr std::array<std::string_view, 1> kFlywayVersion = {"9.22"};
constexpr std::array<std::string_view, 1> kLto = {"lto"};
constexpr std::array<std::string_view, 1> kRustVersion = {"1.79.0"};

// Each gold keyword occurs in its own fact's decision or outcome, so the untouched log can answer
// both questions; each entity is likewise a piece of its decision. Whoever rewords a decision or
// an outcome must check the keywords and the entity against it. None of the questions contains its
// own keyword, so an answer that only repeats the question does not score.
constexpr std::array<CompactionFact, 6> kFacts = {{
    {"chose Redis 7.2.4 for the session cache", "cache stampede during deploy; fixed by adding jittered TTL", "caching",
     "Redis 7.2.4", "Why did the session cache fail during deploy?", kStampede,
     "Which Redis version was used for the session cache?", kRedisVersion},
    {"used a global mutex in tokio 1.38 for shared state",
     "deadlock under concurrent load; fixed by switching to channel ownership", "concurrency", "tokio 1.38",
     "Why did the shared-state design deadlock?", kMutex, "Which tokio version was the deadlock observed on?",
     kTokioVersion},
    {"enabled gzip level 9 for kafka 3.7.0 producer batches",
     "CPU saturated at 95% and throughput collapsed; fixed by dropping to level 5", "streaming", "kafka 3.7.0",
     "Why did producer throughput collapse?", kGzip, "Which kafka version was the producer running?", kKafkaVersion},
    {"set HDFS block size to 16MB on hadoop 3.3.6",
     "NameNode heap exhausted by block-map growth; fixed by raising to 128MB", "storage", "hadoop 3.3.6",
     "Why was the NameNode heap exhausted?", kBlock, "Which hadoop version hit the NameNode issue?", kHadoopVersion},
    {"ran migrations with flyway 9.22 without a backup",
     "data loss during a failed rollback; fixed by restoring the nightly snapshot", "database", "flyway 9.22",
     "Why was there data loss during the migration?", kBackup, "Which flyway version ran the migration?",
     kFlywayVersion},
    {"pinned the build to rust 1.79.0 with lto=fat",
     "CI link time exploded past 20 minutes; fixed by switching to lto=thin", "build", "rust 1.79.0",
     "Why did CI link time explode?", kLto, "Which rust version was pinned for the build?", kRustVersion},
}};

// The length must stay 8, since a filler is picked with a three-bit mask: a ninth line would never
// be chosen, and a shorter table would be read past its end. No filler contains a gold keyword, so
// they cannot help an answer.
constexpr std::array<std::string_view, 8> kFillers = {
    "agent: scanning the issue tracker for related tickets",
    "agent: reading the deployment runbook section on rollbacks",
    "user: can you also check the dashboards afterward",
    "agent: summarizing the current incident timeline",
    "user: please keep the change minimal",
    "agent: comparing a few candidate approaches first",
    "agent: noting the relevant config file paths for later",
    "user: what does the on-call doc say about this",
};

}  // namespace

// A const at namespace scope is local to its source file by default; the extern declaration in the
// included header is what makes this one visible to others. The same holds for kQuestionPrompt.
const std::string_view kCompactionPrompt =
    "You are compressing an agent session log to fit a shrinking context budget.\r\n\r\nRules:\r\n- Preserve every "
    "factual detail you can (decisions, outcomes, versions, numbers, error messages), in as few words as "
    "possible.\r\n- Do not add commentary, interpretation, or new facts.\r\n- Keep the log's chronological "
    "order.\r\n- Output ONLY the compressed log.\r\n";

const std::string_view kQuestionPrompt =
    "You are answering questions about an agent session log. Answer concisely and factually, using ONLY the provided "
    "log. If the log does not contain the answer, say \"not in log\".";

// Both spans point into static tables and stay valid for the whole run.
std::span<const CompactionFact> compaction_facts() { return kFacts; }
std::span<const std::string_view> compaction_fillers() { return kFillers; }

CompactionScenario build_compaction_scenario(uint64_t seed, uint64_t k, uint64_t rounds) {
    // Seed and k are only added, so seed 42 with k = 3 gives the same session as seed 43 with k =
    // 2. `rounds` is not mixed in: a session of 3 rounds is the beginning of the one with 6.
    SplitMix64 rng(seed + k);
    const auto order = shuffle_six(rng);
    CompactionScenario out;
    out.log = kLogHead;
    for (uint64_t r = 0; r < rounds; ++r) {
        // The lowest bit of the draw decides between two and three fillers.
        const uint64_t fillers = 2 + (rng.next() & 1);
        for (uint64_t f = 0; f < fillers; ++f) {
            // The low three bits give an index from 0 to 7; the same filler may come up more than
            // once in a session.
            out.log += kFillers[rng.next() & 7];
            out.log += '\n';
        }
        // Once the shuffled order is used up it starts again from its first fact, so facts are
        // distinct only while `rounds` does not exceed its length.
        const CompactionFact& fact = kFacts[order[r % order.size()]];
        out.log += fmt::format(kFactLine, fact.decision, fact.outcome);
        // The copy holds views and spans into the static tables, so the scenario can be moved or
        // outlive this call freely.
        out.facts.push_back(fact);
    }
    return out;
}

}  // namespace qv::cli::bench
