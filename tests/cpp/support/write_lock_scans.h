// Statements that step through many rows while their connection holds the
// write lock: a whole-table read under the lock shows up as one such
// statement, whatever code ran it.
#pragma once

#include <string>
#include <vector>

namespace qv::testing {

// Makes every connection opened from now on report its statements to the
// watch (SQLite's statement profile); call before the store under test opens.
void trace_new_connections();

// While it lives, collects the text of each statement that ran more than
// `max_steps` virtual-machine steps inside a write transaction of a
// connection opened after trace_new_connections().
class WriteLockScans {
public:
    explicit WriteLockScans(int max_steps);
    ~WriteLockScans();
    WriteLockScans(const WriteLockScans&) = delete;
    WriteLockScans& operator=(const WriteLockScans&) = delete;

    std::vector<std::string> statements() const;
};

}  // namespace qv::testing
