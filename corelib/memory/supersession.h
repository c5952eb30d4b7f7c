// The supersession pass: pairs of live edges of one decision whose outcomes
// differ are judged by the model's update resolver, and every old edge it
// calls superseded is retired (valid_to set). Shared by resolve_updates and
// the consolidation cycle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "corelib/llm/settings.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::memory::ops {

// What one run of the pass did.
struct SupersessionReport {
    uint64_t superseded = 0;                  // old lessons judged superseded (retired unless dry run)
    uint64_t judged = 0;                      // pairs the model answered
    uint64_t failed = 0;                      // pairs whose request or reply failed
    std::optional<std::string> last_failure;  // error text of the latest failed pair
};

// Runs the pass over at most `limit` candidate pairs (newest first), one
// model request at a time; a pair whose old edge this run already superseded
// is skipped without a request. Without `settings` nothing is read or
// written and `report` keeps its values; otherwise `report` is assigned when
// the pass completes. A failed judgment is counted in `failed` and the pair
// skipped. With `link_superseded_by` a retired edge also names the newer
// edge of its pair in superseded_by. The store's content is pinned before
// the candidates are read, unless the caller pinned it
// (store/content_guard.h). Error: the candidate query's or a retirement's,
// kContentReplaced when a checkout or restore replaced the content
// meanwhile (retirements done before it stay; `report` is left unchanged). Takes no lock of a Memory; each store step uses its own pooled
// connection.
Status resolve_updates_pass(const store::CausalStore& store, uint64_t limit, bool dry_run, SupersessionReport& report,
                            const std::optional<llm::LlmSettings>& settings, bool link_superseded_by);

}  // namespace qv::memory::ops
