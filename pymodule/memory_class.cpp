#include "pymodule/memory_class.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/memory/prewarm.h"
#include "corelib/util/text.h"
#include "pymodule/args.h"
#include "pymodule/fault.h"

namespace qv::py {

namespace {

namespace ops = qv::memory::ops;
using MemoryPtr = std::shared_ptr<qv::memory::Memory>;

constexpr const char* kLabel = "core";
constexpr const char* kMsgDirFailed = "failed to create db dir: ";
constexpr const char* kMsgOpenFailed = "failed to open memory db: ";
// An empty path would make SQLite open a private temporary database whose
// writes vanish when the connection closes.
constexpr const char* kMsgEmptyPath = "database path is empty";

constexpr char kClassDoc[] =
    "Quorvel(db_path)\n--\n\n"
    "Unified agent memory: facts, temporal state, and decision\u2192outcome causal\n"
    "edges on one SQLite store, with a hippocampus-style retrieval engine.\n"
    "\n"
    "Example:\n"
    "    >>> from quorvel import Quorvel\n"
    "    >>> mem = Quorvel(\"~/.local/share/quorvel/quorvel.db\")\n"
    "    >>> mem.record_decision(\"used Redis mutex\", \"deadlock under load\",\n"
    "    ...                     \"caused\", \"concurrency\")\n"
    "    >>> print(mem.search_causal(query=\"cache stampede protection\"))\n"
    "\n"
    "Optional embeddings / LLM features are configured through the same\n"
    "environment variables as the MCP server (QUORVEL_EMBED_API,\n"
    "QUORVEL_EMBED_KEY, QUORVEL_LLM_API, \u2026); without them the\n"
    "memory degrades gracefully to BM25-only retrieval.";

// Instance layout: object header, the shared Memory, and the count of calls
// using the instance (-1 would mean exclusive use, which nothing takes).
struct QuorvelObject {
    PyObject_HEAD MemoryPtr inner;
    std::atomic<intptr_t> borrow_count;
};

PyObject* g_type = nullptr;  // lives for the whole process

QuorvelObject* as_object(PyObject* self) { return reinterpret_cast<QuorvelObject*>(self); }

// The type object for a call; a creation failure is printed and becomes the
// internal fault.
PyObject* type_for_call() {
    PyObject* type = quorvel_type();
    if (type == nullptr) {
        PyErr_Print();
        raise_internal_fault("failed to create type object for Quorvel");
    }
    return type;
}

PyObject* runtime_error(const std::string& message) {
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    return nullptr;
}

// Wraps a fresh Memory in a new instance; on allocation failure the handle
// is released here (the prewarm thread may still hold its own).
PyObject* wrap(PyTypeObject* type, MemoryPtr memory) {
    PyObject* obj = PyType_GenericAlloc(type, 0);
    if (obj == nullptr) return nullptr;
    QuorvelObject* o = as_object(obj);
    new (&o->inner) MemoryPtr(std::move(memory));
    new (&o->borrow_count) std::atomic<intptr_t>(0);
    return obj;
}

// "~/rest" becomes "$HOME/rest" when HOME is set and valid UTF-8.
std::string expand_home(const std::string& path) {
    if (path.size() < 2 || path.compare(0, 2, "~/") != 0) return path;
    const char* home = std::getenv("HOME");
    if (home == nullptr || !qv::text::is_valid_utf8(home)) return path;
    return std::string(home) + "/" + path.substr(2);
}

// ---------------------------------------------------------------------------
// Constructor, in_memory, release

const char* const kNewNames[] = {"db_path"};
const Signature kNewSig{"Quorvel.__new__()", kNewNames, 1, 1};

PyObject* open_path(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[1];
    if (!bind(kNewSig, args, kwargs, a)) return nullptr;
    std::string raw;
    if (!to_text("db_path", a[0], raw)) return nullptr;
    if (raw.empty()) return runtime_error(std::string(kMsgOpenFailed) + kMsgEmptyPath);
    const std::filesystem::path path(expand_home(raw));

    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return runtime_error(kMsgDirFailed + ec.message());
    }

    auto opened = qv::memory::Memory::open(path, kLabel);
    if (!opened.ok()) return runtime_error(kMsgOpenFailed + opened.error().message);
    MemoryPtr memory = std::move(opened).value();
    qv::memory::start_prewarm(memory);
    return wrap(type, std::move(memory));
}

PyObject* quorvel_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    try {
        return open_path(type, args, kwargs);
    } catch (const std::exception& e) {
        return raise_internal_fault(e.what());
    }
}

PyObject* quorvel_in_memory(PyObject* /*unused*/, PyObject* /*unused*/) {
    try {
        PyObject* type = type_for_call();
        if (type == nullptr) return nullptr;
        auto opened = qv::memory::Memory::open_in_memory(kLabel);
        if (!opened.ok()) return runtime_error(kMsgOpenFailed + opened.error().message);
        return wrap(reinterpret_cast<PyTypeObject*>(type), std::move(opened).value());
    } catch (const std::exception& e) {
        return raise_internal_fault(e.what());
    }
}

void quorvel_dealloc(PyObject* self) {
    QuorvelObject* o = as_object(self);
    PyTypeObject* type = Py_TYPE(self);
    MemoryPtr inner = std::move(o->inner);
    o->inner.~MemoryPtr();
    o->borrow_count.~atomic();
    if (inner) {
        // The last handle flushes pending pairs to the database: no need to
        // stall other Python threads on that write.
        Py_BEGIN_ALLOW_THREADS inner.reset();
        Py_END_ALLOW_THREADS
    }
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

// ---------------------------------------------------------------------------
// The common body of a method: receiver check and shared access, argument
// conversion with the lock held, the operation without it, the result str.

// Takes shared access; false with the internal fault set when the receiver is
// not an instance or is held exclusively.
bool borrow(PyObject* self) {
    PyObject* type = type_for_call();
    if (type == nullptr) return false;
    if (!PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type))) {
        raise_internal_fault("receiver is not a Quorvel instance");
        return false;
    }
    auto& count = as_object(self)->borrow_count;
    intptr_t cur = count.load(std::memory_order_relaxed);
    do {
        if (cur == -1) {
            raise_internal_fault("Already mutably borrowed");
            return false;
        }
    } while (!count.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed));
    Py_INCREF(self);
    return true;
}

void unborrow(PyObject* self) {
    as_object(self)->borrow_count.fetch_sub(1, std::memory_order_release);
    Py_DECREF(self);
}

// `convert()` runs with the lock held and returns false with an exception
// set; `op(memory)` runs without it and returns the operation's text.
template <class Convert, class Op>
PyObject* run(PyObject* self, Convert&& convert, Op&& op) {
    if (!borrow(self)) return nullptr;
    PyObject* result = nullptr;
    try {
        if (convert()) {
            const MemoryPtr& memory = as_object(self)->inner;
            std::string text;
            std::string fault;
            bool failed = false;
            Py_BEGIN_ALLOW_THREADS try { text = op(memory); } catch (const std::exception& e) {
                fault = e.what();
                failed = true;
            } catch (...) {
                fault = "unknown C++ exception";
                failed = true;
            }
            Py_END_ALLOW_THREADS if (failed) { raise_internal_fault(fault.c_str()); }
            else {
                result = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
                if (result == nullptr) {
                    PyErr_Clear();
                    raise_internal_fault("operation text is not valid UTF-8");
                }
            }
        }
    } catch (const std::exception& e) {
        Py_XDECREF(result);
        result = raise_internal_fault(e.what());
    }
    unborrow(self);
    return result;
}

// Binds, then runs; both under one C++ exception guard.
template <int N, class Convert, class Op>
PyObject* method(PyObject* self, PyObject* args, PyObject* kwargs, const Signature& sig, PyObject* (&a)[N],
                 Convert&& convert, Op&& op) {
    try {
        if (!bind(sig, args, kwargs, a)) return nullptr;
    } catch (const std::exception& e) {
        return raise_internal_fault(e.what());
    }
    return run(self, std::forward<Convert>(convert), std::forward<Op>(op));
}

#define QV_SIG(var, method_name, required, ...)      \
    const char* const var##_names[] = {__VA_ARGS__}; \
    const Signature var { "Quorvel." method_name "()", var##_names, static_cast<int>(std::size(var##_names)), required }

QV_SIG(kRecordDecision, "record_decision", 4, "decision", "outcome", "relation", "task_tag", "confidence_source",
       "context", "influenced_by");
QV_SIG(kRemember, "remember", 1, "messages", "date");
QV_SIG(kSearchCausal, "search_causal", 0, "task_tag", "query", "limit", "detail_level", "max_tokens", "explain");
QV_SIG(kRecordFact, "record_fact", 2, "key", "value", "scope", "confidence", "replace_same_key");
QV_SIG(kSearchFacts, "search_facts", 0, "query", "scope", "limit");
QV_SIG(kSearchMemory, "search_memory", 1, "query", "task_tag", "scope", "limit", "detail_level", "max_tokens",
       "explain");
QV_SIG(kTraceCause, "trace_cause", 1, "outcome_description");
QV_SIG(kTraceCauseChain, "trace_cause_chain", 1, "outcome_description", "max_depth", "min_confidence", "limit");
QV_SIG(kInvalidateDecision, "invalidate_decision", 1, "edge_id", "reason");
QV_SIG(kResolveUpdates, "resolve_updates", 0, "limit", "apply");
QV_SIG(kSearchPatterns, "search_patterns", 0, "query", "task_tag", "limit");
QV_SIG(kInvalidatePattern, "invalidate_pattern", 1, "edge_id", "reason");
QV_SIG(kCausalDirectory, "causal_directory", 0, "limit");
QV_SIG(kInterventionQuery, "intervention_query", 1, "action", "task_tag", "max_depth", "limit");
QV_SIG(kCounterfactualQuery, "counterfactual_query", 2, "decision", "alternative", "task_tag", "limit");
QV_SIG(kReconstructLesson, "reconstruct_lesson", 1, "query", "max_edges", "calibrate");

#undef QV_SIG

// Limit of counterfactual_query when the caller gives none.
constexpr uint64_t kCounterfactualLimit = 5;

PyObject* m_record_decision(PyObject* self, PyObject* args, PyObject* kw) {
    PyObject* a[7];
    std::string decision, outcome, relation, task_tag;
    std::optional<std::string> confidence_source, context;
    std::optional<std::vector<int64_t>> influenced_by;
    return method(
        self, args, kw, kRecordDecision, a,
        [&] {
            return to_text("decision", a[0], decision) && to_text("outcome", a[1], outcome) &&
                   to_text("relation", a[2], relation) && to_text("task_tag", a[3], task_tag) &&
                   to_opt_text("confidence_source", a[4], confidence_source) && to_opt_text("context", a[5], context) &&
                   to_opt_ident_list("influenced_by", a[6], influenced_by);
        },
        [&](const MemoryPtr& m) {
            return ops::record_decision(m, decision, outcome, relation, task_tag, confidence_source, context,
                                        influenced_by);
        });
}

PyObject* m_remember(PyObject* self, PyObject* args, PyObject* kw) {
    PyObject* a[2];
    std::string messages;
    std::optional<std::string> date;
    return method(
        self, args, kw, kRemember, a,
        [&] { return to_text("messages", a[0], messages) && to_opt_text("date", a[1], date); },
        [&](const MemoryPtr& m) { return ops::remember(m, messages, date); });
}

PyObject* m_search_causal(PyObject* self, PyObject* args, PyObject* kw) {
    PyObject* a[6];
    std::optional<std::string> task_tag, query, detail_level;
    std::optional<uint64_t> limit, max_tokens;
    std::optional<bool> explain;
    return method(
        self, args, kw, kSearchCausal, a,
        [&] {
            return to_opt_text("task_tag", a[0], task_tag) && to_opt_text("query", a[1], query) &&
                   to_opt_count("limit", a[2], limit) && to_opt_text("detail_level", a[3], detail_level) &&
                   to_opt_count("max_tokens", a[4], max_tokens) && to_opt_flag("explain", a[5], explain);
        },
        [&](const MemoryPtr& m) {
            return ops::search_causal(m, task_tag, query, limit, detail_level, max_tokens, explain);
        });
}

PyObject* m_record_fact(PyObject* self, PyObject* args, PyObject* kw) {
    PyObject* a[5];
    std::string key, value;
    std::optional<std::string> scope;
    std::optional<double> confidence;
    std::optional<bool> replace_same_key;
    return method(
        self, args, kw, kRecordFact, a,
        [&] {
            return to_text("key", a[0], key) && to_text("value", a[1], value) && to_opt_text("scope", a[2], scope) &&
                   to_opt_number("confidence", a[3], confidence) &&
                   to_opt_flag("replace_same_key", a[4], replace_same_key);
        },
        [&](const MemoryPtr& m) { return ops::record_fact(m, key, value, scope, confidence, replace_same_key); });
}

PyObject* m_search_facts(PyObject* self, PyObject* args, PyObject* kw) {
    PyObject* a[3];
    std::optional<std::string> query, scope;
    std::optional<uint64_t> limit;
    return method(
        self, args, kw, kSearchFacts, a,
        [&] {
            return to_opt_text("query", a[0], query) && to_opt_text("scope", a[1], scope) &&
                   to_opt_count("limit", a[2], limit);
        },
        [&](const MemoryPtr& m) { return ops::search_facts(m, query, scope, limit); });
}

PyObject* m_search_memory(PyObject* self, PyObject* args, PyObject* kw) {
    PyObject* a[7];
    std::string query;
    std::optional<std::string> task_tag, scope, detail_level;
    std::optional<uint64_t> limit, max_tokens;
    std::optional<bool> explain;
    return method(
        self, args, kw, kSearchMemory, a,
        [&] {
            return to_text("query", a[0], query) && to_opt_text("task_tag", a[1], task_tag) &&
                   to_opt_text("scope", a[2], scope) && to_opt_count("limit", a[3], limit) &&
                   to_opt_text("detail_level", a[4], detail_level) && to_opt_count("max_tokens", a[5], max_tokens) &&
                   to_opt_flag("explain", a[6], explain);
        },
        [&](const MemoryPtr& m) {
            return ops::search_memory(m, query, task_tag, scope, limit, detail_level, max_tokens, explain);
        });
}

PyObject* m_trace_cause(PyObject* self, PyObject* args, PyObject* kw) {
    PyObject* a[1];
    std::string outcome;
    return method(
        self, args, kw, kTraceCause, a, [&] { return to_text("outcome_description", a[0], outcome); },
        [&](const MemoryPtr& m) { return ops::trace_cause(m, outcome); });
}

PyObject* m_trace_cause_chain(PyObject* self, PyObject* args, PyObject* kw) {
    PyObject* a[4];
    std::string outcome;
    std::optional<uint64_t> max_depth, limit;
    std::optional<double> min_confidence;
    return method(
        self, args, kw, kTraceCauseChain, a,
        [&] {
            return to_text("outcome_description", a[0], outcome) && to_opt_count("max_depth", a[1], max_depth) &&
                   to_opt_number("min_confidence", a[2], min_confidence) && to_opt_count("limit", a[3], limit);
        },
        [&](const MemoryPtr& m) { return ops::trace_cause_chain(m, outcome, max_depth, min_confidence, limit); });
}

PyObject* m_invalidate_decision(PyObject* self, PyObject* args, PyObject* kw) {
    PyObject* a[2];
    int64_t edge_id = 0;
    std::optional<std::string> reason;
    return method(
        self, args, kw, kInvalidateDecision, a,
        [&] { return to_ident("edge_id", a[0], edge_id) && to_opt_text("reason", a[1], reason); },
        [&](const MemoryPtr& m) { return ops::invalidate_decision(m, edge_id, reason); });
}

PyObject* m_resolve_updates(PyObject* self, PyObject* args, PyObject* kw) {
    PyObject* a[2];
    std::optional<uint64_t> limit;
    bool apply = false;
    return method(
        self, args, kw, kResolveUpdates, a,
        [&] { return to_opt_count("limit", a[0], limit) && (a[1] == nullptr || to_flag("apply", a[1], apply)); },
        [&](const MemoryPtr& m) { return ops::resolve_updates(m, limit, apply); });
}

PyObject* m_search_patterns(PyObject* self, PyObject* args, PyObject* kw) {
    PyObject* a[3];
    std::optional<std::string> query, task_tag;
    std::optional<uint64_t> limit;
    return method(
        self, args, kw, kSearchPatterns, a,
        [&] {
            return to_opt_text("query", a[0], query) && to_opt_text("task_tag", a[1], task_tag) &&
                   to_opt_count("limit", a[2], limit);
        },
        [&](const MemoryPtr& m) { return ops::search_patterns(m, query, task_tag, limit); });
}

PyObject* m_invalidate_pattern(PyObject* self, PyObject* args, PyObject* kw) {
    PyObject* a[2];
    int64_t edge_id = 0;
    std::optional<std::string> reason;
    return method(
        self, args, kw, kInvalidatePattern, a,
        [&] { return to_ident("edge_id", a[0], edge_id) && to_opt_text("reason", a[1], reason); },
        [&](const MemoryPtr& m) { return ops::invalidate_pattern(m, edge_id, reason); });
}

PyObject* m_causal_directory(PyObject* self, PyObject* args, PyObject* kw) {
    PyObject* a[1];
    std::optional<uint64_t> limit;
    return method(
        self, args, kw, kCausalDirectory, a, [&] { return to_opt_count("limit", a[0], limit); },
        [&](const MemoryPtr& m) { return ops::causal_directory(m, limit); });
}

PyObject* m_intervention_query(PyObject* self, PyObject* args, PyObject* kw) {
    PyObject* a[4];
    std::string action;
    std::optional<std::string> task_tag;
    std::optional<uint64_t> max_depth, limit;
    return method(
        self, args, kw, kInterventionQuery, a,
        [&] {
            return to_text("action", a[0], action) && to_opt_text("task_tag", a[1], task_tag) &&
                   to_opt_count("max_depth", a[2], max_depth) && to_opt_count("limit", a[3], limit);
        },
        [&](const MemoryPtr& m) { return ops::intervention_query(m, action, task_tag, max_depth, limit); });
}

PyObject* m_counterfactual_query(PyObject* self, PyObject* args, PyObject* kw) {
    PyObject* a[4];
    std::string decision, alternative;
    std::optional<std::string> task_tag;
    std::optional<uint64_t> limit;
    return method(
        self, args, kw, kCounterfactualQuery, a,
        [&] {
            return to_text("decision", a[0], decision) && to_text("alternative", a[1], alternative) &&
                   to_opt_text("task_tag", a[2], task_tag) && to_opt_count("limit", a[3], limit);
        },
        [&](const MemoryPtr& m) {
            return ops::counterfactual_query(m, decision, alternative, task_tag, limit.value_or(kCounterfactualLimit));
        });
}

PyObject* m_prediction_report(PyObject* self, PyObject* /*unused*/) {
    try {
        return run(
            self, [] { return true; }, [](const MemoryPtr& m) { return ops::prediction_report(m); });
    } catch (const std::exception& e) {
        return raise_internal_fault(e.what());
    }
}

PyObject* m_reconstruct_lesson(PyObject* self, PyObject* args, PyObject* kw) {
    PyObject* a[3];
    std::string query;
    std::optional<uint64_t> max_edges, calibrate;
    return method(
        self, args, kw, kReconstructLesson, a,
        [&] {
            return to_text("query", a[0], query) && to_opt_count("max_edges", a[1], max_edges) &&
                   to_opt_count("calibrate", a[2], calibrate);
        },
        [&](const MemoryPtr& m) { return ops::reconstruct_lesson(m, query, max_edges, calibrate); });
}

// ---------------------------------------------------------------------------
// Method table

template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyCFunction kw_fn() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

constexpr int kKw = METH_VARARGS | METH_KEYWORDS;

PyMethodDef kMethods[] = {
    {"in_memory", quorvel_in_memory, METH_NOARGS | METH_STATIC,
     "in_memory()\n--\n\nAn ephemeral in-memory memory (tests, scratch use)."},
    {"record_decision", kw_fn<m_record_decision>(), kKw,
     "record_decision($self, decision, outcome, relation, task_tag, confidence_source=None, context=None, "
     "influenced_by=None)\n--\n\n"
     "Record a decision and its observed outcome as a quorvel.\n"
     "Call AFTER acting on a decision and observing the result.\n"
     "relation: caused / enabled / prevented / no_effect.\n"
     "confidence_source: temporal / rule / llm_inferred / user_feedback.\n"
     "context: short situation description \u2014 same task_tag+context\n"
     "becomes a comparable branch (fork) for counterfactual queries.\n"
     "influenced_by: ids of past memories (the #N in search results /\n"
     "record responses) that influenced this decision (v18)."},
    {"remember", kw_fn<m_remember>(), kKw,
     "remember($self, messages, date=None)\n--\n\n"
     "Extract and store memories from conversation text (LLM auto-extracts\n"
     "facts, lessons, and causal edges). Zero-friction alternative to\n"
     "record_decision. date: YYYY-MM-DD, defaults to today."},
    {"search_causal", kw_fn<m_search_causal>(), kKw,
     "search_causal($self, task_tag=None, query=None, limit=None, detail_level=None, max_tokens=None, "
     "explain=None)\n--\n\n"
     "Search past decisions and their outcomes for situations similar to\n"
     "your current task. Call BEFORE a non-trivial decision.\n"
     "detail_level: l0 (summary), l1 (overview), l2 (full, default).\n"
     "explain=True appends a provenance tag per hit ([seed] / [spread \u2026])."},
    {"record_fact", kw_fn<m_record_fact>(), kKw,
     "record_fact($self, key, value, scope=None, confidence=None, replace_same_key=None)\n--\n\n"
     "Record a flat fact (preference / tech_stack / config / project).\n"
     "Idempotent; set replace_same_key=True to retire outdated values under\n"
     "the same key+scope. scope: user (default) / session / agent."},
    {"search_facts", kw_fn<m_search_facts>(), kKw,
     "search_facts($self, query=None, scope=None, limit=None)\n--\n\n"
     "Search flat facts ('what is' information). Without a query, lists the\n"
     "most recently updated facts."},
    {"search_memory", kw_fn<m_search_memory>(), kKw,
     "search_memory($self, query, task_tag=None, scope=None, limit=None, detail_level=None, max_tokens=None, "
     "explain=None)\n--\n\n"
     "Search ALL memory types at once \u2014 facts AND causal lessons fused by\n"
     "Reciprocal Rank Fusion into one ranked list. detail_level: l0\n"
     "(pointer) / l1 (overview) / l2 (full, default); max_tokens 0 =\n"
     "unlimited; explain=True appends a provenance tag per hit."},
    {"trace_cause", kw_fn<m_trace_cause>(), kKw,
     "trace_cause($self, outcome_description)\n--\n\n"
     "When something went wrong, trace back which past decision could have\n"
     "caused it (single-hop reverse lookup)."},
    {"trace_cause_chain", kw_fn<m_trace_cause_chain>(), kKw,
     "trace_cause_chain($self, outcome_description, max_depth=None, min_confidence=None, limit=None)\n--\n\n"
     "Deep failure analysis: trace multi-hop causal chains backward from a\n"
     "bad outcome. Defaults: max_depth=3, min_confidence=0.5, limit=5."},
    {"invalidate_decision", kw_fn<m_invalidate_decision>(), kKw,
     "invalidate_decision($self, edge_id, reason=None)\n--\n\n"
     "Mark a past causal lesson as wrong (soft-invalidate; hidden from\n"
     "future search/trace results, kept in the DB for audit)."},
    {"resolve_updates", kw_fn<m_resolve_updates>(), kKw,
     "resolve_updates($self, limit=None, apply=False)\n--\n\n"
     "Knowledge-update pass: LLM-judge repeated decisions whose outcomes\n"
     "diverged and supersede the falsified old lessons (preview by default)."},
    {"search_patterns", kw_fn<m_search_patterns>(), kKw,
     "search_patterns($self, query=None, task_tag=None, limit=None)\n--\n\n"
     "Search mined cross-task patterns (meta edges: similar_to / repeated /\n"
     "contradicts / refines)."},
    {"invalidate_pattern", kw_fn<m_invalidate_pattern>(), kKw,
     "invalidate_pattern($self, edge_id, reason=None)\n--\n\n"
     "Mark a mined cross-task pattern (meta edge, the #N id shown by\n"
     "search_patterns) as wrong (soft-invalidate; hidden from\n"
     "search_patterns and spreading activation, kept for audit)."},
    {"causal_directory", kw_fn<m_causal_directory>(), kKw,
     "causal_directory($self, limit=None)\n--\n\n"
     "L0 directory of recent decisions and their outcomes \u2014 a compact\n"
     "pointer list meant to be pinned in an agent's system prompt."},
    {"intervention_query", kw_fn<m_intervention_query>(), kKw,
     "intervention_query($self, action, task_tag=None, max_depth=None, limit=None)\n--\n\n"
     "Pearl Rung-2 intervention: BEFORE taking an action, query what\n"
     "outcomes similar past actions caused (safe / warning / danger)."},
    {"counterfactual_query", kw_fn<m_counterfactual_query>(), kKw,
     "counterfactual_query($self, decision, alternative, task_tag=None, limit=None)\n--\n\n"
     "Contrastive (empirical) counterfactual: compare the recorded outcomes\n"
     "of a decision vs an alternative. NOT a Pearl Rung-3 SCM counterfactual.\n"
     "Every verdict is logged as a falsifiable prediction (see\n"
     "prediction_report); same-context branches (forks) render when present."},
    {"prediction_report", m_prediction_report, METH_NOARGS,
     "prediction_report($self)\n--\n\n"
     "Prediction-ledger calibration dashboard: accuracy of past\n"
     "counterfactual verdicts (overall / per method / per task_tag) plus\n"
     "pending predictions that will resolve when either option is recorded."},
    {"reconstruct_lesson", kw_fn<m_reconstruct_lesson>(), kKw,
     "reconstruct_lesson($self, query, max_edges=None, calibrate=None)\n--\n\n"
     "Reconstructive retrieval: Markov-blanket causal subgraph around a\n"
     "topic, plus an LLM narrative when QUORVEL_LLM_* is configured.\n"
     "calibrate>=2 generates N independent reconstructions and reports\n"
     "their agreement."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* create_type() {
    if (std::strlen(kClassDoc) != sizeof(kClassDoc) - 1) {
        PyErr_SetString(PyExc_ValueError, "class doc cannot contain nul bytes");
        return nullptr;
    }
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kClassDoc)},
        {Py_tp_methods, kMethods},
        {Py_tp_base, &PyBaseObject_Type},
        {Py_tp_dealloc, reinterpret_cast<void*>(quorvel_dealloc)},
        {Py_tp_new, reinterpret_cast<void*>(quorvel_new)},
        {0, nullptr},
    };
    PyType_Spec spec = {
        "builtins.Quorvel", static_cast<int>(sizeof(QuorvelObject)), 0, Py_TPFLAGS_DEFAULT, slots,
    };
    return PyType_FromSpec(&spec);
}

}  // namespace

PyObject* quorvel_type() {
    if (g_type != nullptr) return g_type;
    PyObject* type = create_type();
    if (type == nullptr) {
        PyObject *etype = nullptr, *cause = nullptr, *tb = nullptr;
        PyErr_Fetch(&etype, &cause, &tb);
        PyErr_NormalizeException(&etype, &cause, &tb);
        Py_XDECREF(etype);
        Py_XDECREF(tb);
        PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", kClassName);
        if (cause != nullptr) {
            PyObject *rtype = nullptr, *rvalue = nullptr, *rtb = nullptr;
            PyErr_Fetch(&rtype, &rvalue, &rtb);
            PyErr_NormalizeException(&rtype, &rvalue, &rtb);
            PyException_SetCause(rvalue, cause);  // steals `cause`
            PyErr_Restore(rtype, rvalue, rtb);
        }
        return nullptr;
    }
    g_type = type;  // the one reference, kept for the process
    return g_type;
}

}  // namespace qv::py
