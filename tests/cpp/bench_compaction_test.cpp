/*
 * Runs the bench-compaction command from end to end against a scripted model server and checks the
 * seeded scenario behind it. The scenario tests rebuild the session log from fact and filler
 * indices and compare it in full. The command tests script the server's replies, run the command
 * line, then compare the console output, the report file and the recorded requests. A fixed clock
 * and a temporary working directory make the report's name and content predictable, and the server
 * is reset where request counts must start from zero.
 */
#include "cli/bench/bench_compaction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/bench/compaction_scenario.h"
#include "cli/bench/report_file.h"
#include "tests/cpp/bench_util.h"

namespace qv::cli::bench {
namespace {

using nlohmann::json;
using testing::FakeServer;
using testing_bench::FakeModel;
using testing_bench::FixedNow;
using testing_bench::run_cli;
using testing_bench::TempCwd;

// Appears both as the timestamp in the report and in the name of the report file, so the two can
// be compared as literals.
constexpr int64_t kNow = 1700000000;

// The log the scenario must produce for a fact order and the filler indices
// of each round.
std::string expected_log(const std::vector<size_t>& order, const std::vector<std::vector<size_t>>& fillers) {
    std::string log = "session log — synthetic bench scenario\n";
    for (size_t r = 0; r < fillers.size(); ++r) {
        for (size_t f : fillers[r]) log += std::string(compaction_fillers()[f]) + "\n";
        const auto& fact = compaction_facts()[order[r]];
        log += "agent: decision — " + std::string(fact.decision) + ". outcome — " + std::string(fact.outcome) + ".\n";
    }
    return log;
}

// These index lists are the result of the random draws for one state, so a change in the generator
// or in the sequence of draws breaks them.
TEST(BenchCompaction, ScenarioIsTheSeededShuffleAndFillers) {
    const std::vector<size_t> order = {0, 1, 2, 5, 3, 4};
    const std::vector<std::vector<size_t>> fillers = {{0, 2}, {2, 0}, {2, 5, 3}, {5, 7}, {4, 5}, {4, 2}};
    const auto s = build_compaction_scenario(42, 1, 6);
    EXPECT_EQ(s.log, expected_log(order, fillers));
    ASSERT_EQ(s.facts.size(), 6u);
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(s.facts[i].entity, compaction_facts()[order[i]].entity);

    // The state starts at seed + k: seed 41 with k 2 is the same session.
    EXPECT_EQ(build_compaction_scenario(41, 2, 6).log, s.log);
    // Fewer rounds must give the beginning of the longer log, which means the round count may not
    // influence the shuffle or the earlier fillers.
    EXPECT_EQ(build_compaction_scenario(42, 1, 2).log, expected_log(order, {{0, 2}, {2, 0}}));
    EXPECT_EQ(build_compaction_scenario(42, 1, 0).log, "session log — synthetic bench scenario\n");
    EXPECT_NE(build_compaction_scenario(42, 2, 6).log, s.log);
    // Wrapping modulo 2^64.
    EXPECT_EQ(build_compaction_scenario(UINT64_MAX, 44, 6).log, s.log);
}

// Sizes are in bytes and include the line breaks. The first 79 bytes are a sentence of 75 followed
// by two CRLF pairs, so converting the prompt to plain LF would fail here.
TEST(BenchCompaction, PromptsAreByteExact) {
    EXPECT_EQ(kCompactionPrompt.size(), 345u);
    EXPECT_EQ(kCompactionPrompt.substr(0, 79),
              "You are compressing an agent session log to fit a shrinking context budget.\r\n\r\n");
    EXPECT_EQ(kQuestionPrompt.size(), 174u);
    EXPECT_EQ(kQuestionPrompt.substr(kQuestionPrompt.size() - 13), "\"not in log\".");
}

TEST(BenchCompaction, RecallsAgainstScriptedModels) {
    FakeServer fake;
    FakeModel model(fake.base_url());
    FixedNow now(kNow);
    const std::string head = "LLM: m @ " + fake.base_url() + "\nseed=42 rounds=1 compressions=1\n\n";
    // Shared by the three cases, which differ only in the table row. The gap column is table
    // recall minus text recall.
    const std::string report_head =
        "# bench-compaction results\n\n- model: m\n- temperature: 0.3\n- seed: 42\n- timestamp: 1700000000\n"
        "- protocol: each k uses an independent seeded session; gold keywords never enter the compaction context\n"
        "- note: the scenario is reproducible; LLM compression/answers are NOT (model/version dependent)\n\n"
        "| compactions k | text recall | causal-Q recall | factual-Q recall | causal-table recall | gap (table − text) "
        "|\n|---|---|---|---|---|---|\n";
    struct Case {
        json script;
        std::string progress;  // the two lines of k = 1
        std::string row;
    };
    // Echo: the compaction keeps the log, which holds every keyword. The log
    // of seed 42, k 1, one round, trimmed, is 271 characters and 277 bytes:
    // its three em dashes take three bytes each.
    const Case cases[] = {
        {{{"echo", true}, {"repeat", true}},
         "  [k=1] compaction 1/1 done (277 chars)\n  [k=1] text=100% causal-Q=100% factual-Q=100% table=100%\n",
         "| 1 | 100% | 100% | 100% | 100% | +0% |\n"},
        {{{"content", "NOT IN LOG"}, {"repeat", true}},
         "  [k=1] compaction 1/1 done (10 chars)\n  [k=1] text=0% causal-Q=0% factual-Q=0% table=100%\n",
         "| 1 | 0% | 0% | 0% | 100% | +100% |\n"},
        // Case is ignored: the causal answer counts, the factual one does not.
        {json::array({{{"echo", true}}, {{"content", "A STAMPEDE."}}, {{"content", "Not in log"}}}),
         "  [k=1] compaction 1/1 done (277 chars)\n  [k=1] text=50% causal-Q=100% factual-Q=0% table=100%\n",
         "| 1 | 50% | 100% | 0% | 100% | +50% |\n"},
    };
    for (const auto& c : cases) {
        // The report name is the same for each case, so a directory of its own ensures that the
        // file read below comes from this run.
        TempCwd cwd;
        fake.reset();
        fake.script(c.script);
        // No --seed is given, so this also checks the default of 42 seen in the expected header.
        auto r = run_cli({"bench-compaction", "--rounds", "1", "--compressions", "1"});
        ASSERT_EQ(r.code, 0) << r.err;
        const std::string report = report_head + c.row;
        // The report is printed with the same bytes that go into the file, set off by a blank line
        // on either side.
        EXPECT_EQ(r.out, head + c.progress + "\n" + report + "\nReport written to bench-results-1700000000.md\n");
        EXPECT_EQ(r.err, "");
        auto file = read_text_file("bench-results-1700000000.md");
        ASSERT_TRUE(file.ok());
        EXPECT_EQ(*file, report);

        // One compaction, then the causal and the factual question.
        auto log = fake.requests();
        ASSERT_EQ(log.size(), 3u);
        auto first = json::parse(log[0]["body"].get<std::string>());
        EXPECT_EQ(first["messages"][0]["content"], std::string(kCompactionPrompt));
        // The log is sent untrimmed, with its final newline; the 277 in the progress line is
        // measured on the trimmed text.
        EXPECT_EQ(first["messages"][1]["content"], build_compaction_scenario(42, 1, 1).log);
        EXPECT_EQ(first["max_tokens"], 2000);
        // Searches the raw body because parsing would hide how the number was written: a float
        // widened to double would print as 0.30000001192092896. The closing brace also requires
        // temperature to be the last key.
        EXPECT_EQ(log[0]["body"].get<std::string>().find("\"temperature\":0.3}") != std::string::npos, true);
        auto question = json::parse(log[1]["body"].get<std::string>());
        EXPECT_EQ(question["messages"][0]["content"], std::string(kQuestionPrompt));
        EXPECT_EQ(question["max_tokens"], 200);
        EXPECT_EQ(question["temperature"], 0.0);
        const std::string user = question["messages"][1]["content"];
        // The compacted text sits between this heading and the question, so the model answers from
        // the compaction's result.
        EXPECT_EQ(user.rfind("Session log:\n", 0), 0u);
        EXPECT_NE(user.find("\n\nQuestion: Why did the session cache fail during deploy?"), std::string::npos);
    }
}

TEST(BenchCompaction, OptionEdgesAndNoRecallAsNaN) {
    FakeServer fake;
    FakeModel model(fake.base_url());
    FixedNow now(kNow);
    TempCwd cwd;
    // No compactions: no request, the report is the header alone and is still written.
    auto r = run_cli({"bench-compaction", "--compressions", "0", "--rounds", "10"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\nseed=42 rounds=6 compressions=0\n\n\n# bench-compaction results\n"), std::string::npos)
        << r.out;
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_TRUE(std::filesystem::exists("bench-results-1700000000.md"));

    // No planted facts: every recall is 0 ÷ 0, and the compaction still runs.
    fake.script({{"echo", true}, {"repeat", true}});
    r = run_cli({"bench-compaction", "--rounds", "0", "--compressions", "1", "--seed", "7"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("  [k=1] text=NaN% causal-Q=NaN% factual-Q=NaN% table=NaN%\n"), std::string::npos);
    EXPECT_NE(r.out.find("| 1 | NaN% | NaN% | NaN% | NaN% | NaN% |\n"), std::string::npos) << r.out;
    // The earlier run sent nothing, so this single request is the compaction; without facts there
    // are no questions to ask.
    EXPECT_EQ(fake.requests().size(), 1u);

    const std::string usage = "Usage: quorvel bench-compaction [--rounds N] [--compressions K] [--seed S]";
    // Options are read from left to right and the first error wins, so "--seed x --verbose"
    // complains about the number and not the flag. Only an unknown flag adds the usage line.
    const std::pair<std::vector<std::string>, std::string> errors[] = {
        {{"--rounds"}, "missing value for --rounds"},
        {{"--seed", "x"}, "invalid digit found in string"},
        {{"--seed", "+"}, "invalid digit found in string"},
        {{"--compressions", ""}, "cannot parse integer from empty string"},
        {{"--rounds", "1", "--verbose"}, "unknown flag: --verbose\n" + usage},
        {{"--seed", "x", "--verbose"}, "invalid digit found in string"},
    };
    for (const auto& [words, want] : errors) {
        std::vector<std::string> args = {"bench-compaction"};
        args.insert(args.end(), words.begin(), words.end());
        r = run_cli(args);
        EXPECT_EQ(r.code, 1);
        // Empty output shows that the options are checked before the LLM header is printed.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, want + "\n");
    }
}

// Covers the ways a run can end early, each in its own block so that one model setup is gone
// before the next begins.
TEST(BenchCompaction, FailuresAndTheEndpointLine) {
    FakeServer fake;
    FixedNow now(kNow);
    TempCwd cwd;
    {
        // A failed call ends the command: no report printed or written.
        FakeModel model(fake.base_url());
        fake.script({{"status", 500}});
        auto r = run_cli({"bench-compaction", "--compressions", "1"});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "LLM API returned status 500 Internal Server Error\n");
        // Looks only for the report heading, since the failure comes once the run has started and
        // other output may already be there.
        EXPECT_EQ(r.out.find("# bench-compaction results"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists("bench-results-1700000000.md"));
    }
    {
        // No model: the two lines, exit code 1, no request, no file.
        fake.reset();
        testing::IsolatedSettings iso;
        auto r = run_cli({"bench-compaction"});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "bench-compaction requires an LLM (it measures LLM compaction).\n"
                  "Set QUORVEL_LLM_API + QUORVEL_LLM_KEY and retry.\n");
        EXPECT_TRUE(fake.requests().empty());
        // A bad option is reported before the missing model.
        EXPECT_EQ(run_cli({"bench-compaction", "--seed"}).err, "missing value for --seed\n");
    }
    {
        // The endpoint line never shows a user:password part of the URL.
        const std::string base = fake.base_url();
        // Cuts the scheme off the server's URL to insert the credentials behind it. With zero
        // compressions no request is made, so only the printed line matters.
        FakeModel model("http://alice:s3cret@" + base.substr(std::string("http://").size()) + "/v1");
        auto r = run_cli({"bench-compaction", "--compressions", "0"});
        ASSERT_EQ(r.code, 0) << r.err;
        // Host, port and path must survive the removal; only the part up to the @ goes.
        EXPECT_EQ(r.out.rfind("LLM: m @ " + base + "/v1\n", 0), 0u) << r.out;
        EXPECT_EQ(r.out.find("alice"), std::string::npos);
        EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
    }
}

}  // namespace
}  // namespace qv::cli::bench
