#include "corelib/util/work_label.h"

#include <algorithm>
#include <cstring>

namespace qv {

namespace {
thread_local const char* t_label = nullptr;
}  // namespace

WorkLabel::WorkLabel(std::string_view label) : outer_(t_label) {
    size_t n = std::min(label.size(), kMaxWorkLabel);
    // Never ends inside a UTF-8 sequence: back off its continuation bytes.
    if (n < label.size()) {
        while (n > 0 && (static_cast<unsigned char>(label[n]) & 0xC0) == 0x80) --n;
    }
    // An empty label may have no data at all, which memcpy may not be given.
    if (n > 0) std::memcpy(text_, label.data(), n);
    text_[n] = '\0';
    t_label = text_;
}

WorkLabel::WorkLabel(std::string_view label, IfUnlabelled) : WorkLabel(current().empty() ? label : current()) {}

WorkLabel::~WorkLabel() { t_label = outer_; }

std::string_view WorkLabel::current() { return t_label ? std::string_view(t_label) : std::string_view(); }

}  // namespace qv
