// Test seam: named steps of long file work (a checkout's or a restore's
// rebuild, backup and install) at which a test acts: a child process that
// kills itself at a step leaves what a kill at that moment would, and a
// write made there falls between two steps. The work marks its steps with
// reached(); only tests set a hook, and without one a step costs the load
// of one flag.
#pragma once

#include <functional>
#include <string_view>

namespace qv::steps {

using Hook = std::function<void(std::string_view step)>;

// Runs `hook` at every step reached from now on, in whatever thread reaches
// it, until set_hook_for_tests(nullptr). Process-wide.
void set_hook_for_tests(Hook hook);

// Calls the hook with `step`, when one is set.
void reached(std::string_view step);

}  // namespace qv::steps
