#include "corelib/store/edge_keyword_index.h"

#include <chrono>

#include "corelib/store/commit_description.h"
#include "corelib/store/edges.h"
#include "corelib/store/graph_rows.h"
#include "corelib/store/keyword_index.h"
#include "corelib/store/refresh_beside.h"
#include "corelib/store/store.h"
#include "corelib/util/log.h"
#include "corelib/util/test_steps.h"

namespace qv::store {
namespace {

constexpr const char* kLogTarget = "quorvel_core::store";
// Edges per search in a row that must find the store unchanged before the
// index is read.
constexpr int64_t kEdgesPerQuietSearch = 20000;
// Commits followed while a read runs, at most; past them the read is dropped.
constexpr size_t kJournalEntries = 65536;

}  // namespace

std::optional<KeywordMark> read_keyword_mark(const CausalStore& store, sqlite::Connection& conn) {
    if (store.in_memory()) return std::nullopt;
    auto mark = read_db_mark(store, conn);
    if (!mark.ok()) return std::nullopt;
    return *mark;
}

namespace {

// The entries a follow wrote into the log of `after`: those past `before`,
// or every one of a log it copied.
uint64_t entries_written(const KeywordOverlay* before, const KeywordOverlay& after) {
    if (!before || before->log != after.log) return after.size();
    return after.size() - before->size();
}

}  // namespace

KeywordPin EdgeKeywordCache::pin(const CausalStore& store, sqlite::Connection& conn) {
    KeywordPin out;
    StateWitness* witness = store.in_memory() ? nullptr : store.witness();
    if (!witness) return out;
    Status taken = Status::Ok();
    auto mark = witness->now_exact(
        [&] {
            Status st = take_graph_snapshot(conn);
            MutexLock lock(mu_);
            out.held = held_;
            return st;
        },
        &taken, &conn);
    if (taken.ok()) out.mark = mark;
    return out;
}

std::optional<KeywordVersion> EdgeKeywordCache::catch_up(sqlite::Connection& conn, const KeywordPin& pinned,
                                                         bool* undescribed) {
    const KeywordVersion& held = pinned.held;
    const auto start = std::chrono::steady_clock::now();
    // What the commits changed, as their writers described them.
    std::shared_ptr<const KeywordEdit> edit = keyword_index::edit_from_feed(conn, held.mark.state, pinned.mark->state);
    size_t rows_read = 0;
    // Commits the feed describes leave the leaves the rows were read from
    // as they are only when they changed nothing the index holds.
    std::shared_ptr<const KeywordLeaves> leaves;
    bool from_leaves = false;
    // A commit nobody described (another program's, a version without the
    // feed, a gap in it) may have changed a text, a tag or a validity in
    // place, which no look at the live edge ids can tell: the pages it
    // wrote tell which rows to read again, or where the log cannot tell,
    // the table leaves that differ from those the rows were read from.
    std::string failed;  // the error of a read of rows that failed
    if (!edit && held.mark.state && pinned.mark->state) {
        auto read = held.index->rows_changed_on(conn, held.overlay.get(), *held.mark.state, *pinned.mark->state,
                                                held.leaves.get(), &leaves, &from_leaves, &rows_read);
        if (read.ok()) {
            edit = std::move(read).value();
        } else {
            failed = read.error().to_string();
        }
    }
    const bool in_place = edit && edit->in_place;
    auto behind = [&] {
        // Only a whole read tells what such a commit changed: the index
        // answers no state after it until it is read again.
        log::debug(
            kLogTarget, "keyword index behind an undescribed commit",
            {{"rows", rows_read}, {"leaves", held.leaves != nullptr}, {"from_leaves", from_leaves}, {"error", failed}});
        MutexLock lock(mu_);
        ++counts_.undescribed;
        counts_.catch_up_rows += rows_read;
        if (held_.index == held.index && held_.overlay == held.overlay && held_.mark == held.mark) held_ = {};
        uncaught_ = pinned.mark;
        *undescribed = true;
        return std::nullopt;
    };
    if (!edit) return behind();
    // Where the described change cannot be laid exactly, the rows of the
    // snapshot tell what it added and retired (no commit changed a row in
    // place).
    bool from_feed = !in_place;
    std::shared_ptr<const KeywordOverlay> overlay;
    // Whether the edit changes nothing the version holds.
    auto empty = [](const KeywordEdit& e) {
        return e.edges.empty() && (!e.in_place || (e.chunks.empty() && e.hints.empty()));
    };
    for (int attempt = 0; attempt < (in_place ? 1 : 2); ++attempt) {
        if (attempt == 1) {
            from_feed = false;
            auto read = held.index->changes_on(conn, held.overlay.get(), &rows_read);
            if (!read.ok()) return std::nullopt;
            edit = std::move(read).value();
        }
        if (!edit) break;
        MutexLock lock(mu_);
        // Commits that changed no edge leave the version as it was.
        if (empty(*edit)) {
            overlay = held.overlay;
            if (!in_place) leaves = held.leaves;
            break;
        }
        overlay = held.index->apply(held.overlay.get(), *edit);
        if (overlay) break;
    }
    const bool laid = edit && (overlay || empty(*edit));
    if (in_place && !laid) return behind();
    if (laid && pinned.mark->state)
        leaves = EdgeKeywordIndex::lay_written(conn, std::move(leaves), *pinned.mark->state);
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    log::debug(kLogTarget, "keyword index caught up",
               {{"ms", ms},
                {"laid", laid},
                {"feed", from_feed},
                {"in_place", in_place},
                {"from_leaves", from_leaves},
                {"rows", rows_read},
                {"edges", edit ? edit->edges.size() : 0}});
    MutexLock lock(mu_);
    counts_.catch_up_rows += rows_read;
    if (!laid) {
        uncaught_ = pinned.mark;
        return std::nullopt;
    }
    ++counts_.catch_ups;
    if (from_feed) ++counts_.feed_catch_ups;
    if (in_place) ++counts_.in_place;
    if (from_leaves) ++counts_.from_leaves;
    if (overlay != held.overlay) counts_.work += entries_written(held.overlay.get(), *overlay);
    KeywordVersion caught{held.index, std::move(overlay), *pinned.mark, std::move(leaves)};
    // Held from here on when nothing was followed since the search pinned
    // its snapshot; a read or fold running carries it as a commit followed.
    if (held_.index == held.index && held_.overlay == held.overlay && held_.mark == held.mark) {
        if (reading_ && !journal_full_) {
            if (journal_.size() < kJournalEntries) {
                journal_.push_back({held.mark, caught.mark, edit});
            } else {
                journal_.clear();
                journal_full_ = true;
            }
        }
        held_ = caught;
        fold_if_due_locked();
    }
    return caught;
}

std::optional<std::vector<bm25::ScoredDoc>> EdgeKeywordCache::score(const CausalStore& store, sqlite::Connection& conn,
                                                                    const KeywordPin& pinned,
                                                                    const std::optional<std::string>& task_tag,
                                                                    const std::vector<std::string>& tokens,
                                                                    const std::vector<std::string>* candidates,
                                                                    size_t limit, bool may_read) {
    if (!pinned.mark) return std::nullopt;
    const WitnessMark& mark = *pinned.mark;
    if (pinned.held.index && pinned.held.mark == mark) {
        advance(conn, pinned);
        return pinned.held.index->score(pinned.held.overlay.get(), task_tag, tokens, candidates, limit);
    }
    // Commits it was not told of (another process's, another connection's)
    // are laid over the index held by what the commit feed says they added
    // and retired; searches of the same snapshot meanwhile wait for that one
    // rather than read the same again. Past a commit nobody described, the
    // index is read again beside at once: only a whole read can tell what
    // such a commit changed.
    bool read_now = false;
    if (pinned.held.index) {
        KeywordVersion ready;
        bool mine = false;
        bool refused = false;  // a search of this state found its commits could not be laid
        {
            MutexLock lock(mu_);
            while (catching_up_ && catching_mark_ == mark) caught_up_.wait(mu_);
            if (held_.index && held_.mark == mark) {
                ready = held_;
            } else if (uncaught_ == mark) {
                refused = true;
            } else {
                ++counts_.catch_up_reads;
                if (!catching_up_) {
                    mine = catching_up_ = true;
                    catching_mark_ = mark;
                }
            }
        }
        if (ready.index) return ready.index->score(ready.overlay.get(), task_tag, tokens, candidates, limit);
        if (!refused) {
            auto caught = catch_up(conn, pinned, &read_now);
            if (mine) {
                MutexLock lock(mu_);
                catching_up_ = false;
                caught_up_.notify_all();
            }
            if (caught) return caught->index->score(caught->overlay.get(), task_tag, tokens, candidates, limit);
        }
    }
    uint32_t quiet = 0;
    bool may_start = false;
    {
        MutexLock lock(mu_);
        if (last_miss_ == mark) {
            ++quiet_;
        } else {
            last_miss_ = mark;
            quiet_ = 0;
        }
        may_start = !reading_ && unreadable_ != mark;
        if (may_start) quiet = quiet_;
    }
    // A read passes over every chunk text as scoring every live edge in SQL
    // does, at about the same cost: one is due once a search that would
    // score so found the store unchanged. One scored over its candidates
    // costs a small part of a read: the store must then stay unchanged for
    // one search per kEdgesPerQuietSearch edges. The read runs beside.
    if (may_start && (quiet > 0 || read_now) && may_read) {
        bool due = read_now || candidates == nullptr;
        if (!due) {
            auto edges = max_edge_id(conn);
            due = edges.ok() && static_cast<int64_t>(quiet) >= std::max<int64_t>(1, *edges / kEdgesPerQuietSearch);
        }
        bool read = false;
        if (due) {
            MutexLock lock(mu_);
            if (!reading_) {
                read = reading_ = true;
                last_miss_.reset();
                journal_.clear();
                journal_full_ = false;
                ++counts_.reads;
            }
        }
        if (read) read_beside(store);
    }
    return std::nullopt;
}

void EdgeKeywordCache::advance(sqlite::Connection& conn, const KeywordPin& pinned) {
    const KeywordVersion& held = pinned.held;
    const std::optional<sqlite::StateId>& from = held.mark.state;
    const std::optional<sqlite::StateId>& to = pinned.mark->state;
    if (!from || !to || *from == *to) return;
    if (from->same_log(*to) && to->frames() < from->frames() + keyword_index::kLayFrames) return;
    // The marks are equal: every commit between the two states was this
    // process's and changed nothing the index holds, so it is the index of
    // either.
    std::shared_ptr<const KeywordLeaves> leaves = EdgeKeywordIndex::lay_written(conn, held.leaves, *to);
    MutexLock lock(mu_);
    if (held_.index != held.index || held_.overlay != held.overlay || !(held_.mark == held.mark) ||
        held_.mark.state != from || held_.leaves != held.leaves) {
        return;
    }
    held_.mark.state = to;
    held_.leaves = std::move(leaves);
}

void EdgeKeywordCache::read_ahead(const CausalStore& store) {
    if (store.in_memory()) return;
    {
        MutexLock lock(mu_);
        if (held_.index || reading_) return;
        reading_ = true;
        last_miss_.reset();
        journal_.clear();
        journal_full_ = false;
        ++counts_.reads;
    }
    read_beside(store);
}

void EdgeKeywordCache::follow(const WitnessMark& before, const WitnessMark& after, const GraphChange& change) {
    follow_edit(before, after, change.edges.empty() ? nullptr : EdgeKeywordIndex::edit_of(change));
}

void EdgeKeywordCache::follow_unchanged(const WitnessMark& before, const WitnessMark& after) {
    follow_edit(before, after, nullptr);
}

void EdgeKeywordCache::follow_edit(const WitnessMark& before, const WitnessMark& after,
                                   std::shared_ptr<const KeywordEdit> edit) {
    MutexLock lock(mu_);
    if (reading_ && !journal_full_) {
        if (journal_.size() < kJournalEntries) {
            journal_.push_back({before, after, edit});
        } else {
            journal_.clear();
            journal_full_ = true;
        }
    }
    if (!held_.index || !(held_.mark == before)) return;
    if (edit) {
        // One it cannot lay leaves the index behind: the next search lays
        // the commit over it from the file.
        auto overlay = held_.index->apply(held_.overlay.get(), *edit);
        if (!overlay) return;
        counts_.work += entries_written(held_.overlay.get(), *overlay);
        held_.overlay = std::move(overlay);
        // The leaves the rows were read from no longer tell what it holds.
        held_.leaves = nullptr;
    }
    held_.mark = after;
    if (edit) fold_if_due_locked();
}

void EdgeKeywordCache::fold_if_due_locked() {
    if (reading_ || !held_.index->fold_due(held_.overlay.get())) return;
    reading_ = true;
    journal_.clear();
    journal_full_ = false;
    ++counts_.folds;
    // The fold reads only the entries of the version it starts from, which
    // later follows append past.
    const KeywordVersion from = held_;
    const bool started = work_beside([self = shared_from_this(), from] {
        const auto start = std::chrono::steady_clock::now();
        auto index = from.index->fold(*from.overlay);
        const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        log::debug(kLogTarget, "keyword index folded", {{"ms", ms}, {"entries", from.overlay->size()}});
        steps::reached(kStepKeywordIndexFolded);
        MutexLock lock(self->mu_);
        if (index) self->counts_.work += index->size();
        self->install_locked(std::move(index), nullptr, from.leaves, from.mark, 0);
    });
    if (!started) reading_ = false;
}

void EdgeKeywordCache::install_locked(std::shared_ptr<const EdgeKeywordIndex> index,
                                      std::shared_ptr<const KeywordOverlay> overlay,
                                      std::shared_ptr<const KeywordLeaves> leaves, const WitnessMark& mark,
                                      size_t pinned_at) {
    reading_ = false;
    auto journal = std::move(journal_);
    const bool complete = !journal_full_;
    journal_.clear();
    journal_full_ = false;
    // Carried through the commits followed since its snapshot, as far as
    // they chain on and can be laid: held there, the next search lays the
    // rest over it from the file.
    if (!index) return;
    KeywordVersion v{index, std::move(overlay), mark, std::move(leaves)};
    for (size_t i = pinned_at; complete && i < journal.size(); ++i) {
        const Followed& f = journal[i];
        if (!(f.before == v.mark)) break;
        if (f.edit) {
            auto overlay = index->apply(v.overlay.get(), *f.edit);
            if (!overlay) break;
            counts_.work += entries_written(v.overlay.get(), *overlay);
            v.overlay = std::move(overlay);
            v.leaves = nullptr;
        }
        v.mark = f.after;
    }
    held_ = std::move(v);
}

void EdgeKeywordCache::read_beside(const CausalStore& store) {
    const bool started = refresh_beside(store, [store](sqlite::Connection* conn) {
        const auto start = std::chrono::steady_clock::now();
        std::shared_ptr<const EdgeKeywordIndex> index;
        std::shared_ptr<const KeywordOverlay> overlay;
        std::shared_ptr<const KeywordLeaves> leaves;
        std::optional<WitnessMark> mark;
        bool read = false;
        size_t parts = 0;
        size_t rows = 0;
        EdgeKeywordCache& cache = edge_keywords(store);
        size_t pinned_at = 0;  // the commits followed after the snapshot: journal_[pinned_at ..]
        if (conn && store.witness()) {
            // Each part in a read transaction of its own, its snapshot taken
            // under the witness, so that no checkpoint of another program
            // waits for the whole read: the rows of the parts are brought to
            // the state of one more, from the leaves they were read from.
            std::optional<sqlite::Transaction> tx;
            auto begin = [&]() -> Result<std::optional<sqlite::StateId>> {
                mark.reset();
                if (tx) {
                    tx.reset();
                    steps::reached(kStepKeywordIndexPart);
                }
                QV_TRY(opened, sqlite::Transaction::begin(*conn));
                tx.emplace(std::move(opened));
                Status taken = Status::Ok();
                mark = store.witness()->now_exact(
                    [&] {
                        Status st = take_graph_snapshot(*conn);
                        MutexLock lock(cache.mu_);
                        pinned_at = cache.journal_.size();
                        return st;
                    },
                    &taken, &*conn);
                if (!taken.ok()) mark.reset();
                return sqlite::snapshot_state(*conn);
            };
            index = EdgeKeywordIndex::read(*conn, begin, &leaves, &parts);
            read = true;
            if (index && parts > 1) {
                // The parts' rows at the state of the last transaction:
                // those of the leaves that differ from those read.
                std::shared_ptr<const KeywordEdit> edit;
                const auto state = begin();
                std::shared_ptr<const KeywordLeaves> now;
                if (mark && state.ok() && *state && leaves) {
                    auto laid = index->rows_changed_since_leaves(*conn, nullptr, **state, *leaves, &now, &rows);
                    if (laid.ok()) edit = std::move(laid).value();
                }
                leaves = std::move(now);
                if (edit && (!edit->edges.empty() || !edit->chunks.empty() || !edit->hints.empty())) {
                    overlay = index->apply(nullptr, *edit);
                    if (!overlay) edit = nullptr;
                }
                if (!edit) index = nullptr;
            }
            tx.reset();
            if (!mark) index = nullptr;
        }
        const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        log::debug(kLogTarget, "keyword index read",
                   {{"ms", ms}, {"read", index != nullptr}, {"parts", parts}, {"rows", rows}});
        steps::reached(kStepKeywordIndexRead);
        MutexLock lock(cache.mu_);
        // A state that cannot be read is not read again.
        if (!index && read && mark) cache.unreadable_ = mark;
        if (index && overlay) cache.counts_.work += overlay->size();
        cache.install_locked(std::move(index), std::move(overlay), std::move(leaves), mark.value_or(WitnessMark{}),
                             pinned_at);
    });
    if (!started) {
        MutexLock lock(mu_);
        reading_ = false;
    }
}

EdgeKeywordCache& edge_keywords(const CausalStore& store) {
    // The address of this tag names the keyword index among the store's followers.
    static const char kKind = 0;
    auto follower = store.follower(&kKind, [] { return std::make_shared<EdgeKeywordCache>(); });
    return static_cast<EdgeKeywordCache&>(*follower);
}

void end_store_warming(const CausalStore& store) {
    if (store.end_warming()) edge_keywords(store).read_ahead(store);
}

bool EdgeKeywordCache::holds_index() {
    MutexLock lock(mu_);
    return held_.index != nullptr;
}

EdgeKeywordCache::Counts EdgeKeywordCache::counts() {
    MutexLock lock(mu_);
    return counts_;
}

}  // namespace qv::store
