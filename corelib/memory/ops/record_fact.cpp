// record_fact: one fact upserted (and, with replace_same_key, its other live
// values under the key and scope retired in the same transaction), then the
// best-effort live patches and the fact's embedding.
#include <fmt/format.h>

#include "corelib/embed/embed.h"
#include "corelib/memory/graph_patches.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/store/facts.h"
#include "corelib/store/store.h"
#include "corelib/util/clock.h"
#include "corelib/util/numbers.h"

namespace qv::memory::ops {
namespace {

constexpr std::string_view kRecordedFact = "✅ Recorded fact: [{}] {} = \"{}\" (confidence: {}, id: {})";
constexpr std::string_view kRetiredLine = "\n🗑️ Retired {} outdated fact(s) under the same key.";
constexpr std::string_view kInvalidScope = "❌ Invalid scope '{}' — use one of: user, session, agent";
constexpr std::string_view kFailedToRecordFact = "❌ Failed to record fact: {}";

constexpr std::string_view kDefaultScope = "user";
constexpr double kDefaultConfidence = 0.8;
// Stored as the origin of each fact written here; callers cannot choose it.
constexpr std::string_view kSource = "agent";
constexpr std::string_view kEmbeddingModel = "shared";
constexpr size_t kShownChars = 60;

// The fact's id and how many other values were retired for it. The count stays 0 on the plain
// upsert path, which switches off both retirement steps in `record`.
struct Written {
    int64_t id = 0;
    int64_t retired = 0;
};

// Upsert and retirement of the other values as one immediate transaction, so
// concurrent replacements of one key serialise and always leave one value
// live; committed through the store's witness, which tells the keyword
// index and `follow` (when set).
Result<Written> replace_fact(const store::CausalStore& store, const std::string& key, const std::string& value,
                             std::string_view scope, double confidence, const store::GraphChangeFollower& follow) {
    QV_TRY(pc, store.conn());
    auto& conn = pc.conn();
    // An immediate SQLite transaction takes the write lock at its start, so a second replacement
    // waits here instead of reading values that are about to change.
    QV_TRY(txn, sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Immediate));
    const int64_t now = clock::now_secs();
    // Both steps below add to this one change, so that the commit announces the new value and the
    // retirements together.
    store::GraphChange change;
    // The upsert goes first because the retirement needs its id, both to spare the new value and
    // to name what replaced the others. An error at either step returns before commit_change is
    // reached.
    QV_TRY(id, store::upsert_fact(conn, key, value, scope, kSource, confidence, &change));
    QV_TRY(retired, store::retire_other_values(conn, key, scope, value, id, now, &change));
    QV_CHECK(store::commit_change(store, conn, txn, change, follow));
    return Written{id, retired};
}

// Ids of the facts retired in favour of `id`; empty on any failure.
std::vector<int64_t> superseded_by(const store::CausalStore& store, int64_t id) {
    auto ids = store::facts_superseded_by(store, id);
    return ids.ok() ? std::move(ids).value() : std::vector<int64_t>{};
}

// Turns a key such as preferred_editor with the value my_vim into "preferred editor my_vim":
// underscores become spaces in the key, so it reads as words, while the value is left as it is.
std::string embedding_text(const std::string& key, const std::string& value) {
    std::string out = key;
    for (char& c : out) {
        if (c == '_') c = ' ';
    }
    return out + " " + value;
}

// Checks the arguments before touching the store, then writes the fact, patches the live graph and
// stores the embedding, in that order, since the later steps need the id from the write. A failed
// embedding changes nothing in the reply.
std::string record(memory::Memory& mem, const std::string& key, const std::string& value,
                   const std::optional<std::string>& scope_arg, const std::optional<double>& confidence_arg,
                   const std::optional<bool>& replace_same_key) {
    const std::string scope = scope_arg ? *scope_arg : std::string(kDefaultScope);
    if (!store::is_fact_scope(scope)) return fmt::format(kInvalidScope, scope);
    // Has to come before the clamp: NaN compares false with both bounds and would pass through it
    // unchanged.
    if (auto refused = refuse_non_finite("confidence", confidence_arg)) return *refused;

    double confidence = confidence_arg.value_or(kDefaultConfidence);
    // Brings out-of-range values to the nearest bound, so 1.7 is stored and shown as 1.0 and -0.2
    // as 0.0.
    confidence = confidence < 0.0 ? 0.0 : (confidence > 1.0 ? 1.0 : confidence);

    const auto& store = mem.store();
    Written written;
    // Unless replacement is asked for, other values under the same key and scope are not retired
    // by this code.
    if (replace_same_key.value_or(false)) {
        auto r = replace_fact(store, key, value, scope, confidence, mem.graph_follower());
        if (!r.ok()) return fmt::format(kFailedToRecordFact, r.error().to_string());
        written = *r;
    } else {
        auto r = store::upsert_fact(store, key, value, scope, kSource, confidence, mem.graph_follower());
        if (!r.ok()) return fmt::format(kFailedToRecordFact, r.error().to_string());
        written.id = *r;
    }

    hippocampus::add_fact_node(mem, written.id, key, value, scope, confidence);
    // Runs after the commit, since it reads back which facts now name this id as their successor.
    if (written.retired > 0) hippocampus::retire_fact_nodes(mem, superseded_by(store, written.id));

    auto embedded = block_on([&] { return embed::embed_text(embedding_text(key, value)); });
    if (embedded.ok() && embedded->has_value()) {
        (void)store::upsert_fact_embedding(store, written.id, kEmbeddingModel, **embedded);
    }

    mem.add_pending_writes(1);
    // Only the reply shortens the value to 60 characters; the store was given it in full.
    std::string text = fmt::format(kRecordedFact, scope, key, truncate_chars(value, kShownChars),
                                   num::fixed(confidence, 2), written.id);
    if (written.retired > 0) text += fmt::format(kRetiredLine, written.retired);
    return text;
}

}  // namespace

std::string record_fact(const MemoryPtr& m, const RecordFactParams& args) {
    // Turns a std::exception from any step into the usual failure text, so the caller gets a
    // string in both cases.
    try {
        return record(*m, args.key, args.value, args.scope, args.confidence, args.replace_same_key);
    } catch (const std::exception& e) {
        return fmt::format(kFailedToRecordFact, e.what());
    }
}

}  // namespace qv::memory::ops
