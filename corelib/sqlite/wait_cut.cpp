/*
 * Each thread has at most one current cut, held in a thread-local pointer that scopes set and
 * restore; deadlines read it, and sleeping waits hook into it to be rearmed when it moves.
 */
#include "corelib/sqlite/wait_cut.h"

#include <algorithm>
#include <utility>

namespace qv::sqlite {

namespace {
// The cut of the calling thread's waits, or none.
thread_local WaitCut* t_cut = nullptr;
}  // namespace

void WaitCut::cut_at(Clock::time_point at) {
    MutexLock lock(mu_);
    at_ = at;
    if (wake_ != nullptr) (*wake_)(at);
}

WaitCut::Clock::time_point WaitCut::at() const {
    MutexLock lock(mu_);
    return at_;
}

WaitCutScope::WaitCutScope(std::shared_ptr<WaitCut> cut) : cut_(std::move(cut)), outer_(t_cut) { t_cut = cut_.get(); }

// Scopes must end in reverse order, on the thread that opened them.
WaitCutScope::~WaitCutScope() { t_cut = outer_; }

WaitCut::Clock::time_point cut_deadline(WaitCut::Clock::time_point bound_end) {
    // A lifted cut reads max(), so the bound stands.
    return t_cut == nullptr ? bound_end : std::min(bound_end, t_cut->at());
}

WakeOnCut::WakeOnCut(std::function<void(WaitCut::Clock::time_point)> arm) : arm_(std::move(arm)), cut_(t_cut) {
    if (cut_ == nullptr) {
        arm_(WaitCut::Clock::time_point::max());
        return;
    }
    MutexLock lock(cut_->mu_);
    outer_ = cut_->wake_;
    cut_->wake_ = &arm_;
    arm_(cut_->at_);
}

WakeOnCut::~WakeOnCut() {
    if (cut_ == nullptr) return;
    // Waits out a cut_at still calling arm_, which is destroyed only after this body.
    MutexLock lock(cut_->mu_);
    cut_->wake_ = outer_;
}

}  // namespace qv::sqlite
