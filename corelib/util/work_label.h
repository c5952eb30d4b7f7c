// What the calling thread is doing, in a word, for the diagnostics of work
// that other processes wait for: a writer that holds the database's write
// turn leaves this label beside the database, so that a writer waiting
// behind it can say whose turn it waited for ("checkout", "sleep",
// "record_decision", "checkpoint"). Front ends set it where a call enters
// the module (the command word, the tool or method name); work of the
// module's own threads sets its own.
#pragma once

#include <string_view>

namespace qv {

// The calling thread's label for its scope; nests, the innermost counts.
// The label is cut to kMaxWorkLabel bytes (at a UTF-8 boundary). Neither
// copied nor moved: it ends on the thread that began it.
class WorkLabel {
public:
    explicit WorkLabel(std::string_view label);
    // Work that may run after its caller's label ended, or with no caller
    // at all (a flush run by a destructor): `label` only where the thread
    // has none, so that a caller's label still names what the work is for.
    struct IfUnlabelled {};
    WorkLabel(std::string_view label, IfUnlabelled);
    ~WorkLabel();
    WorkLabel(const WorkLabel&) = delete;
    WorkLabel& operator=(const WorkLabel&) = delete;

    // The calling thread's innermost label; "" outside any.
    static std::string_view current();

private:
    const char* outer_;
    char text_[48];
};

// The longest label kept, in bytes.
inline constexpr size_t kMaxWorkLabel = 47;

}  // namespace qv
