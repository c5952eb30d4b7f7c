// A process other than the test's own that claims files (util/run_claim.h)
// for as long as the holder lives: a live run that a sweep of the test's
// process cannot judge by its process id (one of another PID namespace, or
// a name whose pid no process has).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qv::testing {

class ClaimHolder {
public:
    // Forks a child that claims every path (made empty when missing) and
    // returns once it holds them all.
    explicit ClaimHolder(const std::vector<std::filesystem::path>& paths);
    ClaimHolder(const ClaimHolder&) = delete;
    ClaimHolder& operator=(const ClaimHolder&) = delete;
    // Ends the child; the kernel lets its claims go.
    ~ClaimHolder();

    // Whether the child claimed every path.
    bool holding() const { return holding_; }

private:
    pid_t child_ = -1;
    int release_ = -1;  // the child holds on until this pipe end closes
    bool holding_ = false;
};

// A process id that no process has: a child that has exited and been
// reaped. Empty when the child could not be made.
std::string pid_of_no_process();

}  // namespace qv::testing
