// What the benchmark agent is told: the system prompts of the four groups and
// every answer the world gives, byte for byte.
#pragma once

#include <string_view>

namespace qv::cli::bench_agent::texts {

// The base prompt of every group; groups B, C and D append "\n" and their
// addendum (which itself begins with a line feed).
inline constexpr std::string_view kBasePrompt =
    "You are an autonomous agent completing tasks in a simulated shell world. Each turn, output EXACTLY ONE JSON "
    "action on a single line, nothing else — no prose, no <think> text, no Observation lines (the world writes "
    "those):\n"
    "{\"action\":\"run_command\",\"cmd\":\"<shell command to try>\"}\n"
    "{\"action\":\"finish\"}\n"
    "The world replies with an Observation after each action. Failure observations contain hints — read them "
    "carefully and adapt your next command. Only finish when the task is actually complete.";

// Describes search and record but not intervention_query, although group B has answers for it.
// Rule 4 is enforced by GroupMemory::record, which refuses a record before the first observation
// and a second one in the same task. Rules 1 and 2 ask for one search at the start and one after a
// failure, which fits the limit of two. The JSON examples hold single braces, so this text must be
// appended as it is and never used as an fmt format string.
inline constexpr std::string_view kAddendumB =
    "\nAdditionally, you have a persistent quorvel shared across ALL tasks in this session:\n"
    "{\"action\":\"search_memory\",\"query\":\"<keywords>\"} — recall past lessons BEFORE a non-trivial command\n"
    "{\"action\":\"record_memory\",\"decision\":\"<what you chose/tried>\",\"outcome\":\"<what happened>\"} — save "
    "a lesson AFTER discovering a fix (especially right after a failure)\n"
    "Memory persists across tasks: a fix recorded once should never be rediscovered.\n"
    "HARD RULES:\n"
    "1. Your FIRST action of every task must be search_memory with the task's keywords. If the answer is \"no "
    "memories found\", immediately move on to run_command — do NOT search again for the same task.\n"
    "2. When a run_command FAILS, search_memory once for a known fix before retrying (skip if you already searched "
    "this task).\n"
    "3. If you catch yourself about to repeat the same command that already failed, STOP — the world will block it. "
    "Search memory for the fix instead.\n"
    "4. record_memory is allowed ONLY after you have seen real results in run_command Observations — record the "
    "trap symptom and the exact fix that worked, including the task's keywords (e.g. proxy / github / nextest / "
    "QUORVEL_DB). NEVER record imagined or assumed results. At most ONE record_memory per task; further records are "
    "rejected by the world.";

// The words DANGER, WARNING and UNKNOWN must stay in step with kDangerCD, kWarningCD and
// kUnknownCD, since the agent is told to act on them. An UNKNOWN answer already carries the result
// of a keyword search on the same query. The limit of two interventions per task is not announced
// here; the agent learns it from kQueryLimitCD. As in group B's addendum, the single braces rule
// out use as a format string.
inline constexpr std::string_view kAddendumC =
    "\nAdditionally, you have a QUORVEL system with forward simulation:\n"
    "\n"
    "{\"action\":\"intervention_query\",\"query\":\"<action you're considering>\"} — BEFORE you run a command, "
    "simulate what would happen. The system predicts outcomes based on past experience, including WARNING signals "
    "for actions that previously FAILED or were PREVENTED.\n"
    "{\"action\":\"search_memory\",\"query\":\"<keywords>\"} — recall past lessons\n"
    "{\"action\":\"record_memory\",\"decision\":\"<what you tried>\",\"outcome\":\"<what happened>\"} — save a "
    "causal lesson after observing results\n"
    "\n"
    "CRITICAL: Your FIRST action of every task must be intervention_query with the task's key action. The system "
    "will tell you if that action has previously caused failures (DANGER), was prevented (WARNING), or is safe "
    "(SAFE). Use this to AVOID known traps before stepping into them.\n"
    "\n"
    "When intervention_query returns a DANGER or WARNING prediction, do NOT run that command — try the predicted "
    "safe alternative instead.\n"
    "\n"
    "When intervention_query returns UNKNOWN (no past experience), do NOT give up and do NOT repeat the naive "
    "command — call search_memory with the task's keywords to recall any text lessons, then adapt.\n"
    "\n"
    "If you catch yourself about to repeat the same command that already failed, STOP — the world will block it. "
    "Use intervention_query or search_memory instead.\n"
    "\n"
    "Memory persists across tasks. Record every trap you discover with its exact fix.";

// Offers the same actions as group C's addendum but demands an intervention before every command,
// not just as the first action of a task. kInterventionRequired is worded as the matching refusal,
// so the two should change together.
inline constexpr std::string_view kAddendumD =
    "\nAdditionally, you have a QUORVEL system with forward simulation:\n"
    "\n"
    "{\"action\":\"intervention_query\",\"query\":\"<action you're considering>\"} — simulate BEFORE you run a "
    "command. The system predicts outcomes from past experience, including WARNING signals for actions that "
    "previously FAILED or were PREVENTED.\n"
    "{\"action\":\"search_memory\",\"query\":\"<keywords>\"} — recall past lessons\n"
    "{\"action\":\"record_memory\",\"decision\":\"<what you tried>\",\"outcome\":\"<what happened>\"} — save a "
    "causal lesson after observing results\n"
    "\n"
    "HARD RULE: call intervention_query BEFORE EVERY run_command — the world will reject run_command without a "
    "preceding intervention in this condition. When the prediction is WARNING/DANGER, choose a different command. "
    "When it is UNKNOWN, call search_memory for text lessons, then decide.\n"
    "\n"
    "Memory persists across tasks. Record every trap you discover with its exact fix.";

// Transcript pieces.
inline constexpr std::string_view kTaskHeader = "Task {} of {} [{}]: {}";
// Transcript pieces open with a line feed and end without one, so they can be appended one after
// another.
inline constexpr std::string_view kYou = "\nYou: ";
inline constexpr std::string_view kObservation = "\nObservation: ";
// The one placeholder takes the reason; a literal brace added to this text would have to be
// doubled for fmt.
inline constexpr std::string_view kInvalidAction =
    "\nObservation: invalid action ({}). Output exactly one JSON action.";
// The count of three is plain text, so it has to be changed by hand if the number of attempts
// changes.
inline constexpr std::string_view kStepWasted = "\n(harness) LLM call failed 3× — step wasted.";
// The second placeholder has room for kSolved or kUnsolved; the sign before the third presents the
// step count as an upper bound.
inline constexpr std::string_view kTaskOutcome = "\n[task {} outcome: {} after ≤{} steps]";
inline constexpr std::string_view kSolved = "SOLVED";
inline constexpr std::string_view kUnsolved = "UNSOLVED";
// Unlike the transcript pieces, this line ends with its own line feed and is indented instead of
// starting on a new line.
inline constexpr std::string_view kRetryLine = "  [task {} step {}] LLM call failed (retry {}): {}\n";

// Answers of the loop itself.
inline constexpr std::string_view kLoopBlocked =
    "⚠️ Loop detected: identical command 3× in a row — it failed before and will fail again; the world blocked "
    "it. Stop repeating; consult memory and try a different approach.";
// Answers such as this one have no leading line feed, so they can directly follow kObservation.
inline constexpr std::string_view kFinishRejected = "the task is NOT complete yet — finish rejected.";
inline constexpr std::string_view kNoMemoryActions = "memory actions are not available in this condition.";
inline constexpr std::string_view kNoIntervention = "quorvel not available in this condition.";

// Answers of the memory actions.
inline constexpr std::string_view kNoMemories = "no memories found.";
// No line feed at the end, because each result line brings its own.
inline constexpr std::string_view kMemoriesFound = "memories found:";
inline constexpr std::string_view kResultLineB = "\n- \"{}\" → \"{}\" (confidence {}%)";
// Shows the relation in place of the confidence, so groups C and D can tell a "caused" lesson from
// a "prevented" one.
inline constexpr std::string_view kResultLineCD = "\n- \"{}\" → \"{}\" ({})";
// The leading space separates it from the loop answer it is appended to; the hits then follow on
// lines of their own.
inline constexpr std::string_view kLoopSearchFound = " Memory search found:";
inline constexpr std::string_view kLoopSearchNone = " Memory search: no memories found.";

// The number repeats kQueriesPerTask in words the agent sees, so both must change together.
inline constexpr std::string_view kSearchLimitB =
    "search limit reached for this task (max 2) — proceed with run_command.";
inline constexpr std::string_view kNoObservationsB =
    "no observations yet — run_command first; never record imagined results.";
// Also a literal limit; it mirrors the single recorded flag of a task.
inline constexpr std::string_view kAlreadyRecordedB = "already recorded for this task (max 1 per task).";
// The number is the run's write count after this record, so the second lesson of a run is shown as
// #2, whatever its task.
inline constexpr std::string_view kRecordedB = "recorded: \"{}\" → \"{}\" (memory #{})";
// Given when loading the graph fails; a graph that loads but activates nothing leads to kUnknownB.
inline constexpr std::string_view kNoGraphB = "intervention result: no causal graph available.";
// Complete in itself: group B gets no keyword fallback here, unlike groups C and D.
inline constexpr std::string_view kUnknownB =
    "intervention result: UNKNOWN — no past experience with this action. Proceed with caution.";
inline constexpr std::string_view kPredictionsHead = "intervention predictions:";
// Takes the label and the node's text; the activation value itself is not shown to the agent.
inline constexpr std::string_view kPredictionLine = "\n  [{}] {}";
// The three labels are chosen by activation, with the same thresholds for all groups; only the
// wording differs.
inline constexpr std::string_view kDangerB = "DANGER (likely to happen)";
inline constexpr std::string_view kWarningB = "⚠️ WARNING (prevented/blocked)";
inline constexpr std::string_view kPossibleB = "possible outcome";
// Appended once after the whole list, however many nodes are negative; the two line feeds leave a
// blank line before it.
inline constexpr std::string_view kWarningTailB =
    "\n\n⚠️ This action has previously caused problems. Consider an alternative approach.";

// Groups C and D get shorter refusals under the same conditions as group B.
inline constexpr std::string_view kNoObservationsCD = "no observations yet — run_command first.";
// Also the answer when the world, not the agent, wrote the task's record.
inline constexpr std::string_view kAlreadyRecordedCD = "already recorded for this task.";
inline constexpr std::string_view kRecordedCD = "recorded: \"{}\" → \"{}\"";
// Limits interventions only; keyword searches in groups C and D go on being answered.
inline constexpr std::string_view kQueryLimitCD = "query limit reached — proceed with run_command.";
// Although no graph was found, the query still leaves a NoExperience prediction that the next
// evaluation scores.
inline constexpr std::string_view kNoGraphCD = "intervention: no graph available.";
// Ends in a colon because something always follows: result lines, or kFallbackNone with its
// leading space.
inline constexpr std::string_view kUnknownCD =
    "intervention: UNKNOWN — no causal experience with this action. Text-memory fallback:";
inline constexpr std::string_view kFallbackNone = " no memories found.";
inline constexpr std::string_view kDangerCD = "DANGER";
inline constexpr std::string_view kWarningCD = "⚠️ WARNING";
inline constexpr std::string_view kPossibleCD = "possible";
inline constexpr std::string_view kWarningTailCD = "\n⚠️ Avoid this action — it caused problems before.";
inline constexpr std::string_view kInterventionRequired =
    "the world requires intervention_query BEFORE run_command in this condition — run intervention_query first.";

// What the world records by itself in groups C and D.
inline constexpr std::string_view kFixOutcome = "avoided {} trap";

}  // namespace qv::cli::bench_agent::texts
