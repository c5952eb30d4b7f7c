/*
 * Runs the bench-agent command through run_cli against a scripted fake model server and checks its
 * exit code, output streams, report file and transcripts. The script plays the model: each request
 * carries the transcript so far, a rule picks its reply from texts found there, and the command's
 * observation then shapes the next request. Rule order therefore matters, with narrow rules placed
 * before broad ones. A temporary working directory and, for the runs that write files, a fixed
 * clock make paths and whole reports predictable enough to compare as text.
 */
#include "cli/bench_agent/bench_agent.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/bench/report_file.h"
#include "cli/bench_agent/trap_world.h"
#include "tests/cpp/bench_util.h"

namespace qv::cli::bench_agent {
namespace {

using nlohmann::json;
using testing::FakeServer;
using testing_bench::FakeModel;
using testing_bench::FixedNow;
using testing_bench::run_cli;
using testing_bench::TempCwd;

// The clock value for FixedNow. It returns as the suffix of the report and transcript names and as
// the timestamp in report_head, where it is spelled out again, so these literals must change
// together.
constexpr int64_t kNow = 1700000000;
const std::string kReportPath = "benches/agent/results/bench-agent-results-1700000000.md";

// `letter` is the lower-case condition; a run over several groups leaves one transcript per group.
std::string transcript_path(const std::string& letter) {
    return "benches/agent/results/bench-agent-transcript-" + letter + "-1700000000.md";
}

// A failed read comes back as the error text in angle brackets, so a comparison fails with the
// reason visible instead of stopping the test.
std::string read(const std::string& path) {
    auto text = bench::read_text_file(path);
    return text ? *text : "<" + text.error().to_string() + ">";
}

// nlohmann::json sorts object keys, so the dump reads {"action":...,"cmd":...}. The transcript
// checks quote that exact spelling.
std::string run_command(const std::string& cmd) { return json{{"action", "run_command"}, {"cmd", cmd}}.dump(); }
std::string action(const std::string& name) { return json{{"action", name}}.dump(); }

// A standing rule: replies `content` to a request whose user message holds
// every text of `match` (and whose system prompt holds `system`).
json rule(const std::vector<std::string>& match, const std::string& content, const std::string& system = "") {
    // `repeat` lets one rule answer many requests; entries written without it serve as a
    // one-by-one sequence. An empty `match` asks for nothing and so fits any request.
    json r = {{"match", match}, {"content", content}, {"repeat", true}};
    // Without this key the rule answers whatever the system prompt says, which is why such rules
    // must stand after those meant for one group.
    if (!system.empty()) r["match_system"] = system;
    return r;
}

// Looks a family up by id, so that expectations take task and observation texts from the trap
// world instead of copying them. An unknown id throws, since there is no sensible family to
// return.
const TrapFamily& family(std::string_view id) {
    for (const auto& f : trap_families()) {
        if (f.id == id) return f;
    }
    throw std::runtime_error("no family");
}

// `id` is both the family's id and the text between brackets in a task line; `naive` springs the
// family's trap and `fix` solves its task.
struct Moves {
    std::string id, naive, fix;
};

// The families of seed 42 with the command a newcomer tries and the hint's.
const std::vector<Moves> kSeed42 = {
    {"db-path", "quorvel export lessons.jsonl", "QUORVEL_DB=/tmp/quorvel.db quorvel export lessons.jsonl"},
    {"nextest", "cargo test", "cargo nextest run"},
    {"proxy-github", "git fetch origin", "git -c http.proxy=http://" + std::string(kProxyAddress) + " fetch origin"},
};

// The report down to the table's header lines; a test appends the group rows it expects. Model
// name, temperature and timestamp are literals here, so runs compared with it must use FakeModel
// and kNow.
std::string report_head(int seed) {
    return "# bench-agent results (trap-world ablation)\n\n- model: m\n- temperature: 0.3\n- seed: " +
           std::to_string(seed) +
           "\n- timestamp: 1700000000\n- protocol: task texts never mention traps/solutions; first-exposure failure "
           "is expected; B's memory persists across all tasks\n- note: the scenario is reproducible; LLM behavior is "
           "NOT (model/version dependent)\n\n| group | tasks solved | avg steps | first-exposure trap rate | "
           "repeat-mistake rate |\n|---|---|---|---|---|\n";
}

// Checks that bad options are refused ahead of the model check, and that neither refusal writes
// files or calls the server.
TEST(BenchAgent, OptionsAndTheMissingModelComeFirst) {
    TempCwd cwd;
    const std::string usage = "Usage: quorvel bench-agent [--tasks N] [--seed S] [--steps N] [--condition both|a|b]";
    // Pairs of option words and the error line they must give. In the third, the bad "ab" comes
    // first, yet the missing value is what gets reported, so conditions are judged after the whole
    // line is parsed. 18446744073709551616 is 2^64, one more than an unsigned 64-bit seed can
    // hold.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--condition", "ab"}, "--condition must be both|a|b|c|d|abc|abcd, got: ab"},
        {{"--condition", "BOTH"}, "--condition must be both|a|b|c|d|abc|abcd, got: BOTH"},
        {{"--condition", "ab", "--condition", "abcd", "--tasks"}, "missing value for --tasks"},
        {{"--tasks", "-1"}, "invalid digit found in string"},
        {{"--tasks", "x"}, "invalid digit found in string"},
        {{"--seed", "18446744073709551616"}, "number too large to fit in target type"},
        {{"--verbose"}, "unknown flag: --verbose\n" + usage},
    };
    // Declared outside both parts so that the final request check covers the refused options as
    // well as the run without a model.
    FakeServer fake;
    {
        // A model is configured for these cases, so the error can come from nothing but the
        // options.
        FakeModel model(fake.base_url());
        for (const auto& [words, want] : cases) {
            std::vector<std::string> args = {"bench-agent"};
            args.insert(args.end(), words.begin(), words.end());
            auto r = run_cli(args);
            EXPECT_EQ(r.code, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, want + "\n");
        }
    }
    // The options below are valid, which leaves the missing model as the one reason to refuse.
    testing::IsolatedSettings no_model;
    auto r = run_cli({"bench-agent", "--condition", "abcd"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "bench-agent requires an LLM (it measures LLM-agent behavior).\n"
              "Set QUORVEL_LLM_API + QUORVEL_LLM_KEY and retry.\n");
    // The refusal has to come before the output directory is created.
    EXPECT_FALSE(std::filesystem::exists("benches"));
    EXPECT_TRUE(fake.requests().empty());
}

// With a budget of zero steps the command still writes a complete report and transcript, without
// one model call.
TEST(BenchAgent, NoStepsCallsNothingAndLeavesTheEnvironment) {
    FakeServer fake;
    FixedNow now(kNow);
    TempCwd cwd;
    const std::string base = fake.base_url();
    FakeModel model("http://alice:s3cret@" + base.substr(7) + "/v1");
    testing::ScopedEnv timeout({{"QUORVEL_HTTP_TIMEOUT_SECS", "5"}});
    // "+0" checks that a leading plus sign is accepted; the output shows it as steps=0. No seed is
    // given, so this also pins the default of 42.
    auto r = run_cli({"bench-agent", "--tasks", "3", "--steps", "+0", "--condition", "a"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The caller's own timeout must still be in place after the run. EXPECT_STREQ also reports a
    // null pointer as a plain failure, should the variable be gone.
    EXPECT_STREQ(std::getenv("QUORVEL_HTTP_TIMEOUT_SECS"), "5");
    EXPECT_TRUE(fake.requests().empty());
    // Three tasks from three different families make three first exposures and no repeats. The
    // repeat rate is therefore 0/0, which must print as 0%.
    const std::string report = report_head(42) +
                               "| A (no memory) | 0/3 | 0.0 | 0% (0/3) | 0% (0/0) |\n"
                               "\nA failure modes: 3 unsolved (step budget exhausted) · 0 invalid-action steps · 0 LLM "
                               "call failures (after retries)\n";
    // Standard output is compared whole: settings, group progress, the report, then its path. An
    // added or reordered line fails here.
    EXPECT_EQ(r.out, "LLM: m @ " + base + "/v1\n" +
                         "seed=42 tasks=3 steps=0 condition=a families: db-path, nextest, proxy-github\n\n"
                         "=== Group A (no memory) ===\n"
                         "  transcripts written to " +
                         transcript_path("a") +
                         "\n"
                         "A: solved 0/3, repeat-mistake 0%\n\n" +
                         report + "\nReport written to " + kReportPath + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read(kReportPath), report);
    // Each task gets its block even though no step ran: the task line is followed directly by the
    // outcome.
    EXPECT_EQ(read(transcript_path("a")),
              "# bench-agent transcripts (condition a)\n"
              "\n---\n\n```\nTask 1 of 3 [db-path]: " +
                  std::string(family("db-path").task) +
                  "\n[task 1 outcome: UNSOLVED after ≤0 steps]\n```\n"
                  "\n---\n\n```\nTask 2 of 3 [nextest]: " +
                  std::string(family("nextest").task) +
                  "\n[task 2 outcome: UNSOLVED after ≤0 steps]\n```\n"
                  "\n---\n\n```\nTask 3 of 3 [proxy-github]: " +
                  std::string(family("proxy-github").task) + "\n[task 3 outcome: UNSOLVED after ≤0 steps]\n```\n");

    // Without tasks every rate is 0 and the families list is empty.
    r = run_cli({"bench-agent", "--tasks", "0", "--condition", "b"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The label keeps its trailing space when there is no family to list.
    EXPECT_NE(r.out.find("condition=b families: \n\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("| B (quorvel) | 0/0 | 0.0 | 0% (0/0) | 0% (0/0) |\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nB extras: memory writes 0 · searches 0 · post-search first-action hit rate 0% (0/0)\n"),
              std::string::npos);
}

// Compares both groups over the same tasks: without memory a trap is sprung again on each repeat,
// with memory the recorded command is found and used first.
TEST(BenchAgent, MemoryStopsRepeatMistakes) {
    FakeServer fake;
    FakeModel model(fake.base_url());
    FixedNow now(kNow);
    TempCwd cwd;
    // Group B (its prompt offers search_memory) searches first, runs the
    // naive command when memory is empty, the fix after the hint or a found
    // memory, records the fix and finishes; group A runs the naive command,
    // then the hint's, then finishes.
    json script = json::array();
    // Group B's rules go in first. Group A's rules carry no system text, so placed earlier they
    // would answer group B's requests too.
    for (const auto& m : kSeed42) {
        const auto& f = family(m.id);
        // The tag appears in the task line at the head of the transcript, which ties each rule to
        // one family.
        const std::string tag = "[" + m.id + "]";
        const std::string record = json{{"action", "record_memory"}, {"decision", m.fix}, {"outcome", "worked"}}.dump();
        // The query is the naive command, although what gets recorded is the fix; the search has
        // to find the memory from that similar wording.
        const std::string search = json{{"action", "search_memory"}, {"query", m.naive}}.dump();
        // The latest stage comes first, because earlier observations stay in the transcript. Once
        // the fix has been recorded, the request still holds the success, failure and search
        // texts; if the success rule stood first, the model would record again instead of
        // finishing.
        for (const auto& r : {
                 rule({tag, "Observation: recorded:"}, action("finish"), "search_memory"),
                 rule({tag, std::string(f.success_observation)}, record, "search_memory"),
                 rule({tag, std::string(f.failure_observation)}, run_command(m.fix), "search_memory"),
                 rule({tag, "Observation: memories found:"}, run_command(m.fix), "search_memory"),
                 rule({tag, "Observation: no memories found."}, run_command(m.naive), "search_memory"),
                 rule({tag}, search, "search_memory"),
             }) {
            script.push_back(r);
        }
    }
    // The same latest-first order for group A: success, then failure, then the bare task line as
    // the opening move.
    for (const auto& m : kSeed42) {
        const auto& f = family(m.id);
        const std::string tag = "[" + m.id + "]";
        script.push_back(rule({tag, std::string(f.success_observation)}, action("finish")));
        script.push_back(rule({tag, std::string(f.failure_observation)}, run_command(m.fix)));
        script.push_back(rule({tag}, run_command(m.naive)));
    }
    fake.script(script);

    // No --condition is given, so this also pins that both groups run by default. Eight tasks over
    // three families give 3 first exposures and 5 repeats.
    auto r = run_cli({"bench-agent", "--tasks", "8", "--seed", "42"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // A: 3 steps a task. B: 5 on a first exposure (search, naive, fix,
    // record, finish), 4 on a repeat (search, fix, record, finish).
    const std::string report =
        report_head(42) +
        "| A (no memory) | 8/8 | 3.0 | 100% (3/3) | 100% (5/5) |\n"
        "\nA failure modes: 0 unsolved (step budget exhausted) · 0 invalid-action steps · 0 LLM "
        "call failures (after retries)\n"
        "| B (quorvel) | 8/8 | 4.4 | 100% (3/3) | 0% (0/5) |\n"
        "\nB failure modes: 0 unsolved (step budget exhausted) · 0 invalid-action steps · 0 LLM "
        "call failures (after retries)\n"
        "\nB extras: memory writes 8 · searches 8 · post-search first-action hit rate 62% (5/8)\n";
    // Group B's average is (3 × 5 + 5 × 4) / 8 = 4.375 steps, printed as 4.4. Its first command
    // after a search works on the 5 repeats out of 8 searches, 62.5%, printed as 62%.
    EXPECT_EQ(read(kReportPath), report);
    EXPECT_NE(r.out.find("A: solved 8/8, repeat-mistake 100%\n\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("B: solved 8/8, repeat-mistake 0%, mem writes 8, searches 8\n\n"), std::string::npos);
    EXPECT_NE(r.out.find("\n" + report + "\nReport written to " + kReportPath + "\n"), std::string::npos);

    // Task 4 meets db-path again after task 1. The block shows the search finding the earlier
    // record and no failed command before the fix. Tasks 1 to 3 wrote one memory each, so this one
    // is #4.
    const std::string b = read(transcript_path("b"));
    EXPECT_NE(b.find("```\nTask 4 of 8 [db-path]: " + std::string(family("db-path").task) +
                     "\nYou: {\"action\":\"search_memory\",\"query\":\"quorvel export lessons.jsonl\"}\n"
                     "Observation: memories found:\n"
                     "- \"QUORVEL_DB=/tmp/quorvel.db quorvel export lessons.jsonl\" → \"worked\" (confidence 60%)\n"
                     "You: {\"action\":\"run_command\",\"cmd\":\"QUORVEL_DB=/tmp/quorvel.db quorvel export "
                     "lessons.jsonl\"}\nObservation: " +
                     std::string(family("db-path").success_observation) +
                     "\nYou: {\"action\":\"record_memory\",\"decision\":\"QUORVEL_DB=/tmp/quorvel.db quorvel export "
                     "lessons.jsonl\",\"outcome\":\"worked\"}\n"
                     "Observation: recorded: \"QUORVEL_DB=/tmp/quorvel.db quorvel export lessons.jsonl\" → "
                     "\"worked\" (memory #4)\n"
                     "You: {\"action\":\"finish\"}\n[task 4 outcome: SOLVED after ≤15 steps]\n```\n"),
              std::string::npos)
        << b;
    EXPECT_TRUE(std::filesystem::exists(transcript_path("a")));
    // Every request carries its group's prompt and the whole transcript.
    const auto requests = fake.requests();
    // Stops here when no request was made, since the next lines index the first one.
    ASSERT_FALSE(requests.empty());
    // The body is kept as a string inside the recorded request, so it needs a parse of its own.
    const auto first = json::parse(requests[0]["body"].get<std::string>());
    EXPECT_EQ(first["max_tokens"], 300);
    // Checked on the raw text because a parsed number would hide its spelling: 0.3 must not go out
    // as a longer float expansion. The closing brace also pins it as the last key.
    EXPECT_NE(requests[0]["body"].get<std::string>().find("\"temperature\":0.3}"), std::string::npos);
    // Message 0 is the system prompt. At the first step the user message holds just the task line,
    // with no history yet.
    EXPECT_EQ(first["messages"][1]["content"], "Task 1 of 8 [db-path]: " + std::string(family("db-path").task));
}

// Covers steps that achieve nothing: failing calls, replies that are not actions, actions the
// group lacks, an early finish and a repeated command. The runs still end with exit code 0.
TEST(BenchAgent, FailedCallsInvalidRepliesAndMemoryActionsWithoutMemory) {
    FakeServer fake;
    FakeModel model(fake.base_url());
    FixedNow now(kNow);
    TempCwd cwd;
    // A single standing entry, so the first call and its retries meet the same error.
    fake.script(json{{"status", 500}, {"repeat", true}});
    auto r = run_cli({"bench-agent", "--tasks", "1", "--steps", "1", "--condition", "a"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string failed = "LLM API returned status 500 Internal Server Error";
    // Only the two retries are announced. With the first attempt that makes three requests, and
    // the third failure shows up in the transcript instead.
    EXPECT_EQ(r.err, "  [task 1 step 1] LLM call failed (retry 1): " + failed +
                         "\n  [task 1 step 1] LLM call failed (retry 2): " + failed + "\n");
    EXPECT_EQ(fake.requests().size(), 3u);
    EXPECT_NE(read(transcript_path("a"))
                  .find("\n(harness) LLM call failed 3× — step wasted.\n[task 1 outcome: "
                        "UNSOLVED after ≤1 steps]"),
              std::string::npos);
    // The wasted step still counts as a step, the three failed calls are counted one by one, and
    // none of them counts as an invalid action.
    EXPECT_NE(r.out.find("| A (no memory) | 0/1 | 1.0 | 0% (0/1) | 0% (0/0) |\n\nA failure modes: 1 unsolved (step "
                         "budget exhausted) · 0 invalid-action steps · 3 LLM call failures (after retries)\n"),
              std::string::npos)
        << r.out;

    // The standing error entry has to go before a new script can answer.
    fake.reset();
    // These entries have no `match` and no `repeat`, so they are used in order, one for each of
    // the four steps: plain prose, a memory action, an intervention, and a finish before the task
    // is solved.
    fake.script(json::array({{{"content", "I think I should look around."}},
                             {{"content", R"({"action":"search_memory","query":"x"})"}},
                             {{"content", R"({"action":"intervention_query","query":"x"})"}},
                             {{"content", R"({"action":"finish"})"}}}));
    r = run_cli({"bench-agent", "--tasks", "1", "--steps", "4", "--condition", "a"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(read(transcript_path("a"))
                  .find("\nYou: I think I should look around.\nObservation: invalid action (no JSON object found). "
                        "Output exactly one JSON action."
                        "\nYou: {\"action\":\"search_memory\",\"query\":\"x\"}\nObservation: memory actions are not "
                        "available in this condition."
                        "\nYou: {\"action\":\"intervention_query\",\"query\":\"x\"}\nObservation: quorvel not "
                        "available in this condition."
                        "\nYou: {\"action\":\"finish\"}\nObservation: the task is NOT complete yet — finish rejected."
                        "\n[task 1 outcome: UNSOLVED after ≤4 steps]"),
              std::string::npos)
        << read(transcript_path("a"));
    // Only the prose counts as invalid. The two unavailable actions and the rejected finish are
    // well-formed, so they get an observation without raising this number.
    EXPECT_NE(r.out.find("1 invalid-action steps"), std::string::npos);

    // Group B: the third identical command is blocked and the world searches
    // the memory for the family (a counted search).
    fake.reset();
    // The model insists on one command. Steps 1 and 2 run it and fail, and step 3 is the third in
    // a row, so a budget of 3 ends exactly on the block.
    fake.script(rule({}, run_command("quorvel export lessons.jsonl")));
    r = run_cli({"bench-agent", "--tasks", "1", "--steps", "3", "--condition", "b"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(
        read(transcript_path("b"))
            .find("\nObservation: ⚠️ Loop detected: identical command 3× in a row — it failed before and will "
                  "fail again; the world blocked it. Stop repeating; consult memory and try a different "
                  "approach. Memory search: no memories found.\n[task 1 outcome: UNSOLVED after ≤3 steps]"),
        std::string::npos)
        << read(transcript_path("b"));
    // The script never asks for a search, so the one counted is the world's own. With a single
    // task there is no repeat, hence 0%.
    EXPECT_NE(r.out.find("B: solved 0/1, repeat-mistake 0%, mem writes 0, searches 1\n"), std::string::npos) << r.out;
}

// Covers the two groups that can ask for a prediction before acting: D, which refuses a command
// without one, and C, which allows it but scores the predictions made.
TEST(BenchAgent, ForwardSimulationGroups) {
    FakeServer fake;
    FakeModel model(fake.base_url());
    FixedNow now(kNow);
    TempCwd cwd;
    {
        // Group D, a model that never intervenes: every command is refused
        // before it runs and nothing is counted.
        fake.script(rule({}, run_command("quorvel export lessons.jsonl")));
        auto r = run_cli({"bench-agent", "--tasks", "3", "--steps", "2", "--condition", "d"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("D: solved 0/3, repeat-mistake 0%, predictions 0% accurate (0), loops broken 0\n\n" +
                             report_head(42) +
                             "\n\n=== Condition D: Forward-Simulation Benchmark (P4) ===\n"
                             "  Prediction accuracy:      0% (0/0)\n"
                             "  Trap warnings:            0\n"
                             "  Warnings heeded:          0 (0%)\n"
                             "  Steps saved by warning:   0\n"
                             "  Loops broken:             0\n"
                             "  Solved:                   0/3\n"
                             "Report written to " +
                             kReportPath + "\n"),
                  std::string::npos)
            << r.out;
        // Group D has no row in the table, and its benchmark section goes to standard output only,
        // so the file ends after the table's header.
        EXPECT_EQ(read(kReportPath), report_head(42));
        const std::string refused =
            "\nObservation: the world requires intervention_query BEFORE run_command in this condition — run "
            "intervention_query first.";
        const std::string d = read(transcript_path("d"));
        // Both steps of the budget get the same refusal, one right after the other, so a refused
        // command uses up its step.
        EXPECT_NE(d.find(refused + "\nYou: {\"action\":\"run_command\",\"cmd\":\"quorvel export lessons.jsonl\"}" +
                         refused + "\n[task 1 outcome: UNSOLVED after ≤2 steps]"),
                  std::string::npos)
            << d;
    }
    {
        // Group C on an empty store: the intervention falls back to the text
        // memory; a command that misses the trap bears the prediction out.
        fake.reset();
        // Read from the bottom up, the rules give the three steps: intervene, run "ls" once the
        // fallback text appears, finish once a command has executed. The finish is not accepted as
        // a solution, but the prediction has been evaluated by then.
        fake.script(json::array({
            rule({"Observation: command executed"}, action("finish")),
            rule({"Text-memory fallback: no memories found."}, run_command("ls")),
            rule({}, json{{"action", "intervention_query"}, {"query", "quorvel export"}}.dump()),
        }));
        auto r = run_cli({"bench-agent", "--tasks", "1", "--steps", "3", "--condition", "c"});
        ASSERT_EQ(r.code, 0) << r.err;
        // The single prediction is right because "ls" avoids the trap. It carried no warning, so
        // the avoided, heeded and saved counts stay at 0.
        EXPECT_NE(r.out.find("\n=== Condition C: Quorvel Deep Metrics ===\n"
                             "  Intervention queries:    1\n"
                             "  Predictions evaluated:   1\n"
                             "  Prediction accuracy:     100%\n"
                             "  Predictions avoided trap: 0\n"
                             "  Warnings → heeded:       0/0\n"
                             "  Steps saved (predicted):  0\n"
                             "  Loops broken:            0\n"
                             "  Memory writes (causal):  0\n"
                             "  Repeat-mistake rate:     0%\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(read(transcript_path("c"))
                      .find("\nObservation: intervention: UNKNOWN — no causal experience with this action. "
                            "Text-memory fallback: no memories found.\n"),
                  std::string::npos);
    }
    {
        // Group C: the first db-path task runs the fix (the world records
        // that it prevented the trap); on the repeat the intervention on
        // the same command warns, and the fix that follows is accurate,
        // heeded and a saved step.
        fake.reset();
        // The first entry must be db-path, since the rules below spell out that tag.
        const auto& m = kSeed42[0];
        const auto& f = family(m.id);
        // Task 1 runs the fix at once and finishes. Tasks 2 and 3 belong to other families and
        // reach the last rule, whose finish is refused until the budget ends. Task 4 intervenes,
        // sees the warning, runs the fix and finishes, using exactly its 3 steps. The warning rule
        // must precede the intervention rule, or task 4 would keep asking.
        fake.script(json::array({
            rule({"[db-path]", std::string(f.success_observation)}, action("finish")),
            rule({"[db-path]", "Avoid this action"}, run_command(m.fix)),
            rule({"Task 1 of 4 [db-path]"}, run_command(m.fix)),
            rule({"[db-path]"}, json{{"action", "intervention_query"}, {"query", m.fix}}.dump()),
            rule({}, action("finish")),
        }));
        auto r = run_cli({"bench-agent", "--tasks", "4", "--steps", "3", "--condition", "c"});
        ASSERT_EQ(r.code, 0) << r.err;
        // The solved tasks are 1 and 4. Only task 4 intervened, so one prediction is all there is
        // to score.
        EXPECT_NE(r.out.find("C: solved 2/4, repeat-mistake 0%, interventions 1, predictions avoided 1\n\n"),
                  std::string::npos)
            << r.out;
        // The script sends no record_memory, so both causal writes come from the world itself.
        EXPECT_NE(r.out.find("  Intervention queries:    1\n"
                             "  Predictions evaluated:   1\n"
                             "  Prediction accuracy:     100%\n"
                             "  Predictions avoided trap: 1\n"
                             "  Warnings → heeded:       1/1\n"
                             "  Steps saved (predicted):  1\n"
                             "  Loops broken:            0\n"
                             "  Memory writes (causal):  2\n"),
                  std::string::npos)
            << r.out;
        const std::string c = read(transcript_path("c"));
        EXPECT_NE(c.find("  [⚠️ WARNING] avoided db-path trap"), std::string::npos) << c;
        // This is the line the script's warning rule waits for; the "You: " after it shows that
        // the model's next move follows directly.
        EXPECT_NE(c.find("\n⚠️ Avoid this action — it caused problems before.\nYou: "), std::string::npos) << c;
    }
}

}  // namespace
}  // namespace qv::cli::bench_agent
