// Every searching operation answers while another process holds the write
// lock and is stopped (as by Ctrl-Z or a debugger), and once that process
// goes on the side writes of those searches land: the same audit rows,
// access counts and co-occurrence links as the same searches leave on a copy
// of the memory with nobody holding the lock. The holder is a forked child
// that takes the lock and stops itself; the test lets it go on, so nothing
// waits for time: a search that waited for the lock would never answer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corelib/memory/graph_cache.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/memory/ops/recall_debug.h"
#include "corelib/memory/unified_recall.h"
#include "corelib/observability/metrics.h"
#include "corelib/sqlite/write_turn.h"
#include "corelib/store/side_writes.h"
#include "corelib/store/store.h"
#include "corelib/util/clock.h"
#include "tests/cpp/support/log_capture.h"
#include "tests/cpp/support/scoped_env.h"
#include "tests/cpp/support/stopped_holder.h"
#include "tests/cpp/support/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::StoppedHolder;
using testing::TempDir;
namespace fs = std::filesystem;
namespace ops = memory::ops;

constexpr int64_t kNow = 1'800'000'000;

using MemoryPtr = std::shared_ptr<memory::Memory>;

// The searching operations, each as its front end calls it. Not
// counterfactual_query: its verdict is a prediction the operation records,
// a write of its own.
struct Search {
    const char* name;
    std::function<std::string(const MemoryPtr&)> run;
};

std::vector<Search> searches(const store::CausalStore& store, const std::shared_ptr<memory::GraphCache>& cache) {
    return {
        {"search_memory", [](const MemoryPtr& m) { return ops::search_memory(m, {.query = "redis pool latency"}); }},
        {"search_memory explained",
         [](const MemoryPtr& m) { return ops::search_memory(m, {.query = "queue retries", .explain = true}); }},
        {"search_causal", [](const MemoryPtr& m) { return ops::search_causal(m, {.query = "redis pool"}); }},
        {"search_facts", [](const MemoryPtr& m) { return ops::search_facts(m, {.query = "redis"}); }},
        {"trace_cause",
         [](const MemoryPtr& m) { return ops::trace_cause(m, {.outcome_description = "pool latency spiked"}); }},
        {"trace_cause_chain",
         [](const MemoryPtr& m) {
             return ops::trace_cause_chain(m, {.outcome_description = "queue retries stopped piling up"});
         }},
        {"intervention_query",
         [](const MemoryPtr& m) { return ops::intervention_query(m, {.action = "raise the redis pool size"}); }},
        {"reconstruct_lesson", [](const MemoryPtr& m) { return ops::reconstruct_lesson(m, {.query = "redis"}); }},
        {"search_patterns", [](const MemoryPtr& m) { return ops::search_patterns(m, {.query = "redis"}); }},
        {"causal_directory", [](const MemoryPtr& m) { return ops::causal_directory(m, {}); }},
        {"prediction_report", [](const MemoryPtr& m) { return ops::prediction_report(m); }},
        // The recall debugging route, without the time its recall took.
        {"/debug/recall",
         [](const MemoryPtr& m) {
             auto answer = ops::recall_debug_answer(*m, "redis pool", 5);
             answer.erase("latency_ms");
             return answer.dump();
         }},
        // A request of the open HTTP mode: its own Memory over the shared
        // graph, released when it has answered.
        {"search_memory over HTTP",
         [store, cache](const MemoryPtr&) {
             auto request = memory::Memory::create(store, "mcp-http", cache);
             return ops::search_memory(request, {.query = "redis pool latency"});
         }},
        // The graph built again, which first writes the pairs the searches
        // recalled together. Last: a graph built behind the holder has not
        // read those pairs yet, so a search after it could answer otherwise.
        {"graph built again",
         [](const MemoryPtr& m) {
             const size_t pairs = m->pending_pairs().size();
             auto rebuild = m->try_rebuild_lock();
             EXPECT_TRUE(rebuild.owns_lock());
             m->rebuild_graph();
             return fmt::format("{} pairs queued, {} left", pairs, m->pending_pairs().size());
         }},
    };
}

// What the side writes of searches leave: every audit row (but the time it
// took), every edge's access count, every co-occurrence link.
std::string side_rows(const store::CausalStore& s) {
    std::string out;
    auto pc = s.conn();
    EXPECT_TRUE(pc.ok());
    for (const char* sql :
         {"SELECT id, created_at, query, task_tag, server, mode, seeds_json, activated_nodes, max_hop, results_json,"
          " result_count FROM recall_audit ORDER BY id",
          "SELECT id, access_count, last_accessed_at FROM causal_edges ORDER BY id",
          "SELECT from_id, to_id, weight, updated_at FROM cooccurrence_edges ORDER BY from_id, to_id"}) {
        auto st = (*pc)->prepare(sql);
        EXPECT_TRUE(st.ok());
        while (st.ok()) {
            auto more = st->step();
            if (!more.ok() || !*more) break;
            for (int c = 0; c < st->column_count(); ++c) out += (st->is_null(c) ? "NULL" : st->column_text(c)) + "|";
            out += "\n";
        }
        out += "--\n";
    }
    return out;
}

int64_t audit_rows(const store::CausalStore& s) {
    auto pc = s.conn();
    auto n = pc.ok() ? (*pc)->query_int64("SELECT COUNT(*) FROM recall_audit") : Result<int64_t>(pc.error());
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : -1;
}

uint64_t audit_errors() {
    const std::string text = observability::registry().render_metrics();
    const std::string prefix = "quorvel_recall_audit_errors_total ";
    const size_t at = text.find("\n" + prefix);
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + 1 + prefix.size()));
}

class SearchBehindStoppedWriter : public ::testing::Test {
protected:
    void SetUp() override {
        embed::testing::reinit();
        clock::set_now_for_tests(kNow);
        // One memory with decisions and facts, copied whole: the same rows
        // and ids in both files.
        {
            auto m = memory::Memory::open(dir_ / "seed.db", "core");
            ASSERT_TRUE(m.ok()) << m.error().to_string();
            const std::pair<const char*, const char*> decisions[] = {
                {"raised the redis pool size", "pool latency spiked under load"},
                {"moved retries onto the queue", "queue retries succeeded"},
                {"pinned the redis client version", "pool latency went down"},
                {"split the queue by tenant", "queue retries stopped piling up"},
            };
            for (const auto& [decision, outcome] : decisions) {
                const std::string done = ops::record_decision(
                    *m, {.decision = decision, .outcome = outcome, .relation = "caused", .task_tag = "ops"});
                ASSERT_TRUE(done.starts_with("\u2705")) << done;
            }
            for (const char* value : {"redis 7 in production", "queue on rabbitmq"}) {
                ASSERT_TRUE(ops::record_fact(*m, {.key = "tech_stack", .value = value}).starts_with("\u2705"));
            }
        }
        store::settle_all_side_writes();
        ASSERT_FALSE(fs::exists(dir_ / "seed.db-wal"));
        fs::copy_file(dir_ / "seed.db", dir_ / "free.db");
        fs::copy_file(dir_ / "seed.db", dir_ / "held.db");
    }
    void TearDown() override {
        clock::reset_now();
        embed::testing::reinit();
    }

    testing::IsolatedSettings settings_;
    TempDir dir_;
};

// The searches answer behind the stopped holder as they answer with the lock
// free, writing nothing meanwhile; once the holder goes, the rows they leave
// are the rows the same searches leave with the lock free.
TEST_F(SearchBehindStoppedWriter, SearchesAnswerAndTheirSideWritesLandOnceTheHolderGoes) {
    std::vector<std::string> free_answers;
    std::string free_rows;
    {
        auto s = store::CausalStore::open(dir_ / "free.db");
        ASSERT_TRUE(s.ok());
        auto cache = std::make_shared<memory::GraphCache>();
        auto m = memory::Memory::create(*s, "core");
        m->ensure_graph();
        for (const auto& search : searches(*s, cache)) free_answers.push_back(search.run(m));
        EXPECT_NE(free_answers.back(), "0 pairs queued, 0 left");
        m.reset();
        store::settle_side_writes(*s);
        free_rows = side_rows(*s);
    }
    ASSERT_GT(audit_rows(*store::CausalStore::open(dir_ / "free.db")), 0);

    auto s = store::CausalStore::open(dir_ / "held.db");
    ASSERT_TRUE(s.ok());
    const std::string before = side_rows(*s);
    auto cache = std::make_shared<memory::GraphCache>();
    auto m = memory::Memory::create(*s, "core");
    m->ensure_graph();
    StoppedHolder holder(dir_ / "held.db");
    const auto list = searches(*s, cache);
    for (size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(list[i].name);
        EXPECT_EQ(list[i].run(m), free_answers[i]);
    }
    m.reset();  // its pairs, too, are left for after the holder
    EXPECT_EQ(side_rows(*s), before);
    EXPECT_TRUE(store::side_writes_queued(*s));

    holder.go();
    store::settle_side_writes(*s);
    EXPECT_EQ(side_rows(*s), free_rows);
}

// A holder that outlasts the wait of the side writes: the search answered
// long before; its audit row fails with the recall audit's warning and its
// counter, once.
TEST_F(SearchBehindStoppedWriter, AnAuditRowStillLockedAtTheEndOfItsWaitIsReported) {
    sqlite::set_write_turn_bound_for_tests(0ms);
    struct RestoreBound {
        ~RestoreBound() { sqlite::set_write_turn_bound_for_tests(-1ms); }
    } restore;
    auto s = store::CausalStore::open(dir_ / "held.db");
    ASSERT_TRUE(s.ok());
    auto m = memory::Memory::create(*s, "core");
    testing::LogCapture logs("warn");
    const uint64_t errors = audit_errors();
    StoppedHolder holder(dir_ / "held.db");
    EXPECT_NE(ops::search_memory(m, {.query = "redis pool latency"}).find("redis"), std::string::npos);
    store::settle_side_writes(*s);
    const auto warned =
        logs.events(std::string(memory::kMsgAuditFailed) + (dir_ / "held.db").string() + ": database is locked");
    EXPECT_EQ(warned.size(), 1u);
    EXPECT_EQ(audit_errors(), errors + 1);
    holder.go();
    EXPECT_EQ(audit_rows(*s), 0);
}

}  // namespace
}  // namespace qv
