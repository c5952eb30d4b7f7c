#include "corelib/memory/graph_cache.h"

#include <malloc.h>

#include <algorithm>

#include "corelib/util/log.h"

namespace qv::memory {

namespace {
constexpr std::string_view kTarget = "quorvel_core::memory";
}  // namespace

using hippocampus::HippocampusGraph;
using hippocampus::LinkDelta;

HippocampusGraph SharedGraph::materialize() const {
    if (delta && !delta->empty()) return hippocampus::fold_delta(*base, *delta);
    return *base;
}

SharedGraph GraphCache::find(const store::WitnessMark& mark) {
    MutexLock lock(mu_);
    // A later step of the same epoch is a state the database went through
    // after `mark` was read, as a load begun now could read.
    if (!mark_ || mark_->epoch != mark.epoch || mark_->step < mark.step) return {};
    return {base_, delta_};
}

void GraphCache::offer(const store::WitnessMark& mark, std::shared_ptr<HippocampusGraph> graph) {
    std::vector<SharedGraph> dropped;  // freed after the lock
    auto terms = ConceptTerms::of(*graph, nullptr);
    MutexLock lock(mu_);
    ++counts_.offers;
    dropped.push_back({std::move(base_), std::move(delta_)});
    base_ = std::move(graph);
    terms_ = std::move(terms);
    mark_ = mark;
    // The journal is in the order the witness followed the flushes, so a
    // chain from `mark` is met in order; a flush that does not follow on
    // from what is held (older than the load, or past a change the witness
    // did not follow) is not the state the held graph moves to.
    follow_journal_locked(dropped);
}

void GraphCache::follow_journal_locked(std::vector<SharedGraph>& dropped) {
    for (const auto& f : journal_) {
        if (!mark_) break;
        if (f.before == *mark_) (void)follow_locked(f, dropped);
    }
}

bool GraphCache::offer_followed(std::shared_ptr<HippocampusGraph> graph, const store::WitnessMark& to,
                                const std::vector<store::CommitDescription>& steps) {
    std::vector<SharedGraph> dropped;  // freed after the lock
    auto terms = ConceptTerms::of(*graph, nullptr);
    MutexLock lock(mu_);
    // A request beside this one brought what was held as far already.
    if (mark_ && mark_->epoch == to.epoch && mark_->step >= to.step) return true;
    ++counts_.offers;
    dropped.push_back({std::move(base_), std::move(delta_)});
    base_ = std::move(graph);
    delta_.reset();
    terms_ = std::move(terms);
    // The steps are laid before any find can see the graph: under the lock,
    // from a mark that stands for the snapshot's state alone.
    mark_ = to;
    if (!lay_steps_locked(steps, dropped)) return false;
    follow_journal_locked(dropped);
    return true;
}

bool GraphCache::lay_steps_locked(const std::vector<store::CommitDescription>& steps,
                                  std::vector<SharedGraph>& dropped) {
    // Each step from the state the one before it left; the marks in between
    // are no state a request pins.
    for (const auto& step : steps) {
        if (!step.change && !step.cooccurrence) continue;
        Followed f{*mark_, *mark_, step.cooccurrence.value_or(std::vector<store::CooccurrenceRow>{}), step.change};
        if (!follow_locked(f, dropped)) return false;
    }
    return true;
}

bool GraphCache::follow_locked(const Followed& f, std::vector<SharedGraph>& dropped) {
    // A graph held for another state stays the graph of that state: a
    // request of a later one brings it there through the commit feed.
    if (!mark_ || !(*mark_ == f.before)) return false;
    std::optional<RowEdits> edits;
    edits.emplace(*base_, delta_.get());
    const bool laid = f.change ? edit_change(*edits, *f.change, terms_) : edit_rows(*edits, f.rows, terms_);
    if (!laid) {
        const std::string_view why = edits->refused().empty() ? "not laid" : edits->refused();
        log::debug(kTarget, "shared graph dropped", {{"why", why}});
        auto it = counts_.refusals.find(why);
        if (it == counts_.refusals.end()) it = counts_.refusals.emplace(std::string(why), 0).first;
        ++it->second;
        edits.reset();
    }
    if (!edits) {
        dropped.push_back({std::move(base_), std::move(delta_)});
        mark_.reset();
        terms_ = {};
        return false;
    }
    if (!edits->empty()) {
        dropped.push_back({nullptr, std::move(delta_)});
        delta_ = std::make_shared<const LinkDelta>(edits->publish(++stamp_));
    }
    mark_ = f.after;
    return true;
}

void GraphCache::journal_locked(Followed followed, size_t rows) {
    if (!loading_ || journal_rows_ + rows > kLoadJournalRows) return;
    journal_.push_back(std::move(followed));
    journal_rows_ += rows;
}

void GraphCache::follow_cooccurrence(const store::WitnessMark& before, const store::WitnessMark& after,
                                     const std::vector<store::CooccurrenceRow>& rows) {
    std::vector<SharedGraph> dropped;  // freed after the lock
    MutexLock lock(mu_);
    Followed f{before, after, rows, std::nullopt};
    (void)follow_locked(f, dropped);
    journal_locked(std::move(f), rows.size());
}

void GraphCache::follow_change(const store::WitnessMark& before, const store::WitnessMark& after,
                               const store::GraphChange& change) {
    std::vector<SharedGraph> dropped;  // freed after the lock
    MutexLock lock(mu_);
    Followed f{before, after, {}, change};
    (void)follow_locked(f, dropped);
    journal_locked(std::move(f), change.chunks.size() + change.edges.size() + change.ends.size() +
                                     change.meta_links.size() + change.retired_facts.size());
}

bool GraphCache::follow_feed(const store::WitnessMark& from, const store::WitnessMark& to,
                             const std::vector<store::CommitDescription>& steps) {
    std::vector<SharedGraph> dropped;  // freed after the lock
    MutexLock lock(mu_);
    if (!mark_ || !(*mark_ == from) || mark_->state != from.state) return false;
    if (!lay_steps_locked(steps, dropped)) return false;
    mark_ = to;
    ++counts_.feed_follows;
    return true;
}

void GraphCache::write_pairs(const store::CausalStore& store, std::vector<std::pair<std::string, std::string>> pairs,
                             const store::ContentId& read_under, uint64_t ticket) {
    // A write the side writer makes after this call follows through the
    // cache it keeps alive.
    pair_writes_.flush(
        store, std::move(pairs), read_under,
        [self = shared_from_this()](const store::WitnessMark& before, const store::WitnessMark& after,
                                    const std::vector<store::CooccurrenceRow>& rows) {
            self->follow_cooccurrence(before, after, rows);
        },
        ticket);
}

GraphCache::~GraphCache() {
    std::thread folder;
    {
        MutexLock lock(mu_);
        folder = std::move(folder_);
    }
    if (!folder.joinable()) return;
    // In a forked child the thread is not there to join.
    if (fork::inherited(generation_)) {
        (void)new std::thread(std::move(folder));
        return;
    }
    folder.join();
}

void GraphCache::fold_if_due() {
    bool trim = false;
    std::thread ended;  // the last fold's thread, joined outside the lock
    {
        MutexLock lock(mu_);
        // The replaced base leaves free pages all over the heap when its
        // last holder drops it.
        if (trim_pending_ && replaced_.expired()) {
            trim_pending_ = false;
            trim = true;
        }
        if (!folding_ && !folder_busy_ && fold_due_locked()) {
            ended = std::move(folder_);
            try {
                folder_ = std::thread([this] {
                    fold(false);
                    MutexLock done(mu_);
                    folder_busy_ = false;
                });
                folder_busy_ = true;
            } catch (...) {}  // no thread: a later flush tries again
        }
    }
    if (ended.joinable()) ended.join();
    if (trim) malloc_trim(0);
}

bool GraphCache::fold_due_locked() const {
    if (!mark_ || !delta_ || delta_->empty()) return false;
    const size_t bound = std::max(kFoldLinksAtLeast, kFoldLinksPerItem * (base_->node_count + base_->edge_count()));
    return delta_->links() > bound || delta_->node_rows() > kFoldNodeRows;
}

void GraphCache::fold_for_tests() { fold(true); }

void GraphCache::wait_fold_for_tests() {
    std::thread folder;
    {
        MutexLock lock(mu_);
        folder = std::move(folder_);
    }
    if (folder.joinable()) folder.join();
}

void GraphCache::fold(bool forced) {
    std::shared_ptr<const HippocampusGraph> base;
    std::shared_ptr<const LinkDelta> delta;
    uint64_t stamp = 0;
    {
        MutexLock lock(mu_);
        if (folding_ || !mark_ || !delta_ || delta_->empty()) return;
        if (!forced && !fold_due_locked()) return;
        folding_ = true;
        base = base_;
        delta = delta_;
        stamp = stamp_;
    }
    // Ends the fold however the copy leaves (it may run out of memory).
    struct EndFold {
        GraphCache& c;
        ~EndFold() {
            MutexLock lock(c.mu_);
            c.folding_ = false;
        }
    } end{*this};
    auto folded = std::make_shared<const HippocampusGraph>(hippocampus::fold_delta(*base, *delta));
    std::shared_ptr<const HippocampusGraph> old;  // freed after the lock
    std::shared_ptr<const LinkDelta> old_delta;
    MutexLock lock(mu_);
    // A base dropped or rebuilt meanwhile makes the fold useless; otherwise
    // the held delta's rows up to `stamp` are those folded (rows are never
    // changed, only replaced by later ones).
    if (!mark_ || base_ != base) return;
    old = std::move(base_);
    old_delta = std::move(delta_);
    base_ = std::move(folded);
    replaced_ = old;
    trim_pending_ = true;
    auto rest = old_delta->without_stamps_upto(stamp);
    if (!rest.empty()) delta_ = std::make_shared<const LinkDelta>(std::move(rest));
    terms_.reindex_added(*base_, delta_.get());
}

bool GraphCache::begin_load() {
    MutexLock lock(mu_);
    if (!loading_) {
        loading_ = true;
        journal_.clear();
        journal_rows_ = 0;
        return true;
    }
    loaded_.wait(mu_, [this]() NO_THREAD_SAFETY_ANALYSIS { return !loading_; });
    return false;
}

void GraphCache::end_load() {
    std::vector<Followed> journal;  // freed after the lock
    {
        MutexLock lock(mu_);
        loading_ = false;
        journal.swap(journal_);
        journal_rows_ = 0;
    }
    loaded_.notify_all();
}

std::optional<store::WitnessMark> GraphCache::held_mark() {
    MutexLock lock(mu_);
    return mark_;
}

SharedGraph GraphCache::held() {
    MutexLock lock(mu_);
    if (!mark_) return {};
    return {base_, delta_};
}

GraphCache::Counts GraphCache::counts() {
    MutexLock lock(mu_);
    return counts_;
}

}  // namespace qv::memory
