#include "tests/cpp/support/claim_holder.h"

#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "corelib/util/run_claim.h"

namespace qv::testing {

ClaimHolder::ClaimHolder(const std::vector<std::filesystem::path>& paths) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0) return;
    if (::pipe(release) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    child_ = ::fork();
    if (child_ == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        std::vector<std::unique_ptr<files::RunClaim>> held;
        char ok = '1';
        for (const auto& p : paths) {
            auto claim = files::claim_file(p);
            if (!claim.ok()) {
                ok = '0';
                break;
            }
            held.push_back(std::move(claim).value());
        }
        (void)!::write(ready[1], &ok, 1);
        char c;
        while (::read(release[0], &c, 1) > 0) {}
        // Gone without removing what it holds, as a run that is killed.
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char ok = '0';
    holding_ = child_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == '1';
    ::close(ready[0]);
}

std::string pid_of_no_process() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    if (child <= 0 || ::waitpid(child, &status, 0) != child) return "";
    return std::to_string(child);
}

ClaimHolder::~ClaimHolder() {
    if (release_ >= 0) ::close(release_);
    int status = 0;
    if (child_ > 0) ::waitpid(child_, &status, 0);
}

}  // namespace qv::testing
