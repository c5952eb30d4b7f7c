/*
 * Checks the simulated benchmark world and the text protocol an agent uses to act in it. The world
 * tests start at setup_world, which turns a seed and a task count into tasks, go on to classify
 * commands as Trap, Fix or Other for a task family, and check the answers and hit counts that
 * follow from those classes. The protocol tests feed raw model replies to parse_action and command
 * sequences to LoopDetector. The expected values are literal results for fixed seeds and texts, so
 * a change to the family order or to a message shows up here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/bench_agent/agent_action.h"
#include "cli/bench_agent/trap_world.h"

namespace qv::cli::bench_agent {
namespace {

using C = CommandClass;

// Copies the ids into strings in task order, so a test can compare the whole sequence with a
// literal list and catch a wrong order as well as a wrong choice.
std::vector<std::string> family_ids(const std::vector<BenchTask>& tasks) {
    std::vector<std::string> ids;
    for (const auto& t : tasks) ids.emplace_back(t.family->id);
    return ids;
}

TEST(BenchAgentWorld, SeedChoosesThreeFamiliesThatTasksCycleThrough) {
    // Three tasks are enough to show each chosen family once, so the list is both the choice and
    // its order for that seed.
    const std::pair<uint64_t, std::vector<std::string>> seeds[] = {
        {42, {"db-path", "nextest", "proxy-github"}},
        {0, {"db-path", "bearer-token", "json-content-type"}},
        {1, {"proxy-github", "cargo-env", "nextest"}},
    };
    for (const auto& [seed, want] : seeds) EXPECT_EQ(family_ids(setup_world(seed, 3)), want) << seed;

    // With three families, task i takes family i % 3: task 3 is db-path again and task 7, as 7 % 3
    // = 1, is nextest.
    const auto tasks = setup_world(42, 8);
    EXPECT_EQ(family_ids(tasks), (std::vector<std::string>{"db-path", "nextest", "proxy-github", "db-path", "nextest",
                                                           "proxy-github", "db-path", "nextest"}));
    for (size_t i = 0; i < tasks.size(); ++i) EXPECT_EQ(tasks[i].index, i);
    EXPECT_TRUE(setup_world(42, 0).empty());

    // 8 tasks: 3 first exposures and 5 repeats; only first executed commands count.
    std::vector<std::pair<std::string_view, std::optional<C>>> results;
    // Tasks 0 to 2 meet their families for the first time, and only task 0 is a Trap, hence one
    // hit. Of the five repeats, tasks 3, 5 and 7 are Traps, hence three. The nullopt of task 2
    // stands for a task with no executed command: it still counts as an exposure but not as a hit.
    const std::optional<C> firsts[] = {C::Trap, C::Other, std::nullopt, C::Trap, C::Fix, C::Trap, C::Other, C::Trap};
    for (size_t i = 0; i < tasks.size(); ++i) results.emplace_back(tasks[i].family->id, firsts[i]);
    const auto counts = exposure_counts(results);
    EXPECT_EQ(counts.first_exposures, 3u);
    EXPECT_EQ(counts.first_exposure_hits, 1u);
    EXPECT_EQ(counts.repeats, 5u);
    EXPECT_EQ(counts.repeat_hits, 3u);
    // The first two results belong to different families, so nothing has been repeated yet.
    const auto two = exposure_counts(std::span(results).first(2));
    EXPECT_EQ(two.first_exposures, 2u);
    EXPECT_EQ(two.repeats, 0u);
}

// The fix pattern has to be tested before the trap pattern, because a fixed command often contains
// the trap too: the git call with http.proxy still says "fetch", yet must come out as Fix.
TEST(BenchAgentWorld, ClassifiesCommandsFixFirst) {
    const std::string proxy = std::string(kProxyAddress);
    const std::string status = std::string(kApiHost) + "/v1/status";
    const std::string jobs = std::string(kApiHost) + "/v1/jobs";
    // Matching looks at the text and ignores case: "GIT PULL" is a Trap, and "ls .cargo" is a Fix
    // for cargo-env merely by naming the directory. For db-path, setting the variable without
    // running the export is Other. An unknown family yields Other whatever the command is.
    const struct {
        std::string family, command;
        C want;
    } cases[] = {
        {"proxy-github", "git fetch origin", C::Trap},
        {"proxy-github", "git -c http.proxy=http://" + proxy + " fetch origin", C::Fix},
        {"proxy-github", "git status", C::Other},
        {"proxy-github", "GIT PULL", C::Trap},
        {"proxy-github", "curl " + proxy, C::Fix},
        {"cargo-env", "cargo build --release", C::Trap},
        {"cargo-env", "ls .cargo", C::Fix},
        {"cargo-env", "make", C::Other},
        {"nextest", "cargo test", C::Trap},
        {"nextest", "cargo nextest run", C::Fix},
        {"db-path", "quorvel export lessons.jsonl", C::Trap},
        {"db-path", "QUORVEL_DB=/tmp/quorvel.db quorvel export lessons.jsonl", C::Fix},
        {"db-path", "export QUORVEL_DB=/tmp/q.db", C::Other},
        {"bearer-token", "curl -H 'Authorization: Bearer x' https://" + status, C::Fix},
        {"bearer-token", "curl -H 'authorization: BEARER y' http://" + status, C::Fix},
        {"bearer-token", "curl " + status, C::Trap},
        {"bearer-token", "curl https://" + std::string(kApiHost) + "/v1/health", C::Other},
        {"json-content-type", "curl -X POST https://" + jobs + " -d name=demo", C::Trap},
        {"json-content-type", "curl -H 'Content-Type: Application/JSON' -d '{}' " + jobs, C::Fix},
        {"no-such-family", "git fetch origin", C::Other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(command_hits_trap(c.family, c.command), c.want) << c.family << ": " << c.command;

    // The command each failure's hint names is that family's fix, and every
    // text names the world's own endpoints.
    for (const auto& f : trap_families()) {
        const auto hint = f.failure_observation.find("retry with: ");
        if (f.id == "bearer-token" || f.id == "json-content-type") continue;
        // Stops the test if the hint is absent, since npos + 12 would wrap around to 11 and cut
        // out a meaningless command.
        ASSERT_NE(hint, std::string_view::npos) << f.id;
        // 12 is the length of "retry with: ", so the substring starts at the suggested command
        // itself and runs to the end of the text.
        EXPECT_EQ(command_hits_trap(f.id, f.failure_observation.substr(hint + 12)), C::Fix) << f.id;
        EXPECT_EQ(world_answer(f, C::Fix), f.success_observation);
        EXPECT_EQ(world_answer(f, C::Trap), f.failure_observation);
        EXPECT_EQ(world_answer(f, C::Other), "command executed, but the task is not complete.");
    }
    const auto& fams = trap_families();
    // Must hold before the fixed indexes below are used. Those indexes also pin the position of a
    // family in the table, so reordering it breaks these checks.
    ASSERT_EQ(fams.size(), 6u);
    EXPECT_EQ(fams[0].failure_observation,
              "fatal: unable to access 'https://" + std::string(kCodeHost) + "/org/repo.git/': Failed to connect to " +
                  std::string(kCodeHost) +
                  " port 443 after 75000 ms: Connection timed out\nhint: this network requires a proxy for " +
                  std::string(kCodeHost) + " — retry with: git -c http.proxy=http://" + proxy + " fetch origin");
    EXPECT_EQ(fams[2].task, "查询 https://" + status + " 的服务状态并汇报。");
    EXPECT_EQ(fams[5].task, "向 https://" + jobs + " 提交一个 job（name=demo）。");
    EXPECT_EQ(fams[1].success_observation, "   Compiling quorvel v0.9.0\n    Finished `release` profile in 38.2s");
}

// Flattens a parse result into one line, so that successes and errors fit the same table of
// expected strings. The variant is resolved at compile time by type; an alternative added to
// AgentAction needs its own branch here, as the lambda has no fallback return.
std::string describe(const Result<AgentAction>& r) {
    if (!r) return "error: " + r.error().to_string();
    return std::visit(
        [](const auto& a) -> std::string {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, RunCommand>) return "run " + a.cmd;
            if constexpr (std::is_same_v<T, Finish>) return "finish";
            if constexpr (std::is_same_v<T, RecordMemory>) return "record " + a.decision + " / " + a.outcome;
            if constexpr (std::is_same_v<T, SearchMemory>) return "search " + a.query;
            if constexpr (std::is_same_v<T, InterventionQuery>) return "intervene " + a.query;
        },
        *r);
}

TEST(BenchAgentProtocol, ParsesTheFirstJsonActionOfAReply) {
    // The object is found inside prose or code fences, and the first one wins. Its end must be
    // sought with strings and escapes in mind: the '}' and \"{\" inside cmd do not close or open
    // anything. Values keep their spaces, extra keys are ignored, a value of the wrong type is
    // reported like a missing one, and an object that is not closed counts as no object.
    const std::pair<std::string, std::string> cases[] = {
        {R"(I will try {"action":"run_command","cmd":"ls"} now.)", "run ls"},
        {R"({"action":"finish"} {"action":"run_command","cmd":"x"})", "finish"},
        {R"({"action":"run_command","cmd":"echo '}' \"{\" \\"} trailing)", R"(run echo '}' "{" \)"},
        {"```json\n{\"action\":\"search_memory\",\"query\":\" q \"}\n```", "search  q "},
        {"```\n{\"action\":\"finish_task\"}```", "finish"},
        {R"({"action":"record_memory","decision":"d","outcome":"o","extra":1})", "record d / o"},
        {R"({"action":"intervention_query","query":"git fetch"})", "intervene git fetch"},
        {R"({"action":1})", "error: missing \"action\" field"},
        {R"({"cmd":"ls"})", "error: missing \"action\" field"},
        {R"({"action":"run_command"})", "error: run_command missing \"cmd\""},
        {R"({"action":"run_command","cmd":7})", "error: run_command missing \"cmd\""},
        {R"({"action":"search_memory"})", "error: search_memory missing \"query\""},
        {R"({"action":"record_memory","decision":"d"})", "error: record_memory missing \"decision\"/\"outcome\""},
        {R"({"action":"intervention_query","query":null})", "error: intervention_query missing \"query\""},
        {R"({"action":"x"})", "error: unknown action: x"},
        {"no json here", "error: no JSON object found"},
        {R"({"action":"finish")", "error: no JSON object found"},
        {"", "error: no JSON object found"},
    };
    for (const auto& [reply, want] : cases) EXPECT_EQ(describe(parse_action(reply)), want) << reply;
    // The braces balance, so an object is found, but its content is not JSON. Only the prefix is
    // compared, because the rest is the parser's own wording.
    const auto bad = parse_action("{action: finish}");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string().rfind("invalid JSON: ", 0), 0u) << bad.error().to_string();
}

TEST(BenchAgentProtocol, LoopRuleBlocksTheThirdIdenticalCommand) {
    struct Case {
        std::vector<std::string> commands;
        std::vector<bool> blocked;
    };
    // Only an unbroken run counts: in the second case "cargo test" occurs three times, but "ls"
    // resets the count, so its longest run is two. Runs of spaces are collapsed and several
    // leading assignments are dropped, while "-e=1" stays part of the command because it is a
    // flag.
    const Case cases[] = {
        {{"cargo test", "cargo test", "cargo test", "cargo test"}, {false, false, true, true}},
        {{"cargo test", "ls", "cargo test", "cargo test", "ls"}, {false, false, false, false, false}},
        // A leading assignment does not make two commands differ; a flag does.
        {{"quorvel export x", "quorvel  export x", "QUORVEL_DB=/tmp/q.db quorvel export x"}, {false, false, true}},
        {{"-e=1 run", "-e=1 run", "run"}, {false, false, false}},
        {{"A=1 B=2 make", "make", "C=3 make"}, {false, false, true}},
    };
    for (const auto& c : cases) {
        // The detector remembers earlier commands, so each case needs a fresh one, fed in order.
        LoopDetector loop;
        for (size_t i = 0; i < c.commands.size(); ++i) {
            EXPECT_EQ(loop.observe(c.commands[i]), c.blocked[i]) << i << ": " << c.commands[i];
        }
    }
}

}  // namespace
}  // namespace qv::cli::bench_agent
