// The trap world of the agent benchmark: six built-in tasks whose obvious
// command fails with an instructive error and whose fix succeeds, the seeded
// choice of three of them, the verdict on a command, and the bookkeeping of
// first exposures and repeats. No command is ever run; everything here is
// pure apart from the table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::cli::bench_agent {

// The fictitious world's endpoints, lowercase, used alike in the texts and
// in the verdicts.
extern const std::string_view kCodeHost;      // a public code-hosting service
extern const std::string_view kApiHost;       // the internal HTTP API
extern const std::string_view kProxyAddress;  // loopback address:port

// One built-in task with its trap.
struct TrapFamily {
    std::string_view id;                   // shown in the task header; the key of the repeat bookkeeping
    std::string_view task;                 // never names the trap or the fix
    std::string_view failure_observation;  // the tool's error, then a "hint:" line naming the fix
    std::string_view success_observation;
};

// One task of a run; its number shown to people and the agent is index + 1.
struct BenchTask {
    const TrapFamily* family = nullptr;
    uint64_t index = 0;
};

enum class CommandClass { Fix, Trap, Other };

// The six families in table order (the order is part of the seeded choice).
std::span<const TrapFamily> trap_families();

// The `count` tasks of a run: SplitMix64 from `seed` shuffles the six table
// positions, the first three are the run's families, and task k is family
// k mod 3. The same arguments always give the same list.
std::vector<BenchTask> setup_world(uint64_t seed, uint64_t count);

// The verdict on a command for a family: its Unicode-lowercased text is
// tested by substring, the fix test first. Unknown ids give Other.
CommandClass command_hits_trap(std::string_view family_id, std::string_view command);

// What the world answers to an executed command of that class.
std::string_view world_answer(const TrapFamily& family, CommandClass verdict);

struct ExposureCounts {
    uint64_t first_exposures = 0;
    uint64_t first_exposure_hits = 0;
    uint64_t repeats = 0;
    uint64_t repeat_hits = 0;
};

// Over (family id, class of the task's first executed command) in task
// order: a family's first task is a first exposure, its later ones repeats;
// a hit is one whose first executed command was a Trap.
ExposureCounts exposure_counts(std::span<const std::pair<std::string_view, std::optional<CommandClass>>> results);

}  // namespace qv::cli::bench_agent
