#include "pymodule/memory_class.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/memory/orderly_end.h"
#include "corelib/memory/prewarm.h"
#include "corelib/util/env.h"
#include "corelib/util/fork_gate.h"
#include "corelib/util/text.h"
#include "corelib/util/work_label.h"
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
constexpr const char* kMsgNulInPath = "embedded null character";
constexpr const char* kInMemoryName = ":memory:";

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

// A path in the message keeps its bytes: those that are not UTF-8 read as
// lone surrogates, as os.fsdecode gives them.
PyObject* runtime_error(const std::string& message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "surrogateescape");
    if (text == nullptr) return nullptr;
    PyErr_SetObject(PyExc_RuntimeError, text);
    Py_DECREF(text);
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
    const auto home = qv::env::utf8("HOME");
    if (!home) return path;
    return *home + "/" + path.substr(2);
}

// ---------------------------------------------------------------------------
// Constructor, in_memory, release

// A fresh in-memory memory, without a prewarm thread.
PyObject* open_in_memory(PyTypeObject* type) {
    const qv::fork::Hold hold;
    auto opened = qv::memory::Memory::open_in_memory(kLabel);
    if (!opened.ok()) return runtime_error(kMsgOpenFailed + opened.error().message);
    return wrap(type, std::move(opened).value());
}

const char* const kNewNames[] = {"db_path"};
const Signature kNewSig{"Quorvel.__new__()", kNewNames, 1, 1};

PyObject* open_path(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[1];
    if (!bind(kNewSig, args, kwargs, a)) return nullptr;
    std::string raw;
    if (!to_file_path("db_path", a[0], raw)) return nullptr;
    // As open() does: the C string SQLite gets would end at the NUL and name
    // another file.
    if (raw.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, kMsgNulInPath);
        return nullptr;
    }
    if (raw.empty()) return runtime_error(std::string(kMsgOpenFailed) + kMsgEmptyPath);
    // SQLite's own name for a database that lives in memory.
    if (raw == kInMemoryName) return open_in_memory(type);
    const std::filesystem::path path(expand_home(raw));
    // Opening is the module's work like an operation's (the interpreter lock
    // stays held: no fork of this interpreter can begin meanwhile).
    const qv::fork::Hold hold;

    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return runtime_error(kMsgDirFailed + parent.string() + ": " + ec.message());
    }

    auto opened = qv::store::CausalStore::open_for_prewarm(path);
    if (!opened.ok()) return runtime_error(kMsgOpenFailed + opened.error().message);
    MemoryPtr memory = qv::memory::Memory::create(std::move(opened).value(), kLabel);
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
        return open_in_memory(reinterpret_cast<PyTypeObject*>(type));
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
        // An orderly end: the last handle flushes pending pairs to the
        // database, the side writes that found the write lock taken are
        // waited for a few seconds at most, and the memory's connections
        // close, a prewarm's included, so the file alone holds every write
        // once this returns. No need to stall other Python threads meanwhile.
        Py_BEGIN_ALLOW_THREADS {
            const qv::fork::Hold hold;
            qv::memory::release_at_end(std::move(inner));
        }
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
                // A stored text may hold bytes that are not UTF-8 (an older file,
                // another writer): they become U+FFFD, as in the MCP answer.
                result = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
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

// Operation I of memory::ops::kOperations as a method: binds and converts
// the arguments by its record's field table, then runs it.
template <size_t I>
PyObject* call_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    constexpr const auto& op = std::get<I>(ops::kOperations);
    using R = typename std::remove_cvref_t<decltype(op)>::Params;
    PyObject* bound[R::fields().size()];
    R rec{};
    return method(
        self, args, kwargs, signature_of<R>(op.name), bound, [&] { return to_record(bound, rec); },
        [&](const MemoryPtr& m) {
            const qv::WorkLabel label(op.name);
            return op.run(m, rec);
        });
}

// An operation without arguments: the interpreter refuses any it is given.
template <size_t I>
PyObject* call_method_noargs(PyObject* self, PyObject* /*unused*/) {
    constexpr const auto& op = std::get<I>(ops::kOperations);
    try {
        return run(
            self, [] { return true; },
            [](const MemoryPtr& m) {
                const qv::WorkLabel label(op.name);
                return op.run(m, {});
            });
    } catch (const std::exception& e) {
        return raise_internal_fault(e.what());
    }
}

// ---------------------------------------------------------------------------
// Method table

// Each method's doc text, by operation name; the doc string puts the name
// and the text signature of its record before it.
constexpr ops::OperationText kDocs[] = {
    {"record_decision",
     "Record a decision and its observed outcome as a quorvel.\n"
     "Call AFTER acting on a decision and observing the result.\n"
     "relation: caused / enabled / prevented / no_effect.\n"
     "confidence_source: temporal / rule / llm_inferred / user_feedback.\n"
     "context: short situation description \u2014 same task_tag+context\n"
     "becomes a comparable branch (fork) for counterfactual queries.\n"
     "influenced_by: ids of past memories (the #N in search results /\n"
     "record responses) that influenced this decision (v18)."},
    {"remember",
     "Extract and store memories from conversation text (LLM auto-extracts\n"
     "facts, lessons, and causal edges). Zero-friction alternative to\n"
     "record_decision. date: YYYY-MM-DD, defaults to today."},
    {"search_causal",
     "Search past decisions and their outcomes for situations similar to\n"
     "your current task. Call BEFORE a non-trivial decision.\n"
     "detail_level: l0 (summary), l1 (overview), l2 (full, default).\n"
     "explain=True appends a provenance tag per hit ([seed] / [spread \u2026])."},
    {"record_fact",
     "Record a flat fact (preference / tech_stack / config / project).\n"
     "Idempotent; set replace_same_key=True to retire outdated values under\n"
     "the same key+scope. scope: user (default) / session / agent."},
    {"search_facts",
     "Search flat facts ('what is' information). Without a query, lists the\n"
     "most recently updated facts."},
    {"search_memory",
     "Search ALL memory types at once \u2014 facts AND causal lessons fused by\n"
     "Reciprocal Rank Fusion into one ranked list. detail_level: l0\n"
     "(pointer) / l1 (overview) / l2 (full, default); max_tokens 0 =\n"
     "unlimited; explain=True appends a provenance tag per hit."},
    {"trace_cause",
     "When something went wrong, trace back which past decision could have\n"
     "caused it (single-hop reverse lookup)."},
    {"trace_cause_chain",
     "Deep failure analysis: trace multi-hop causal chains backward from a\n"
     "bad outcome. Defaults: max_depth=3, min_confidence=0.5, limit=5."},
    {"invalidate_decision",
     "Mark a past causal lesson as wrong (soft-invalidate; hidden from\n"
     "future search/trace results, kept in the DB for audit)."},
    {"resolve_updates",
     "Knowledge-update pass: LLM-judge repeated decisions whose outcomes\n"
     "diverged and supersede the falsified old lessons (preview by default)."},
    {"search_patterns",
     "Search mined cross-task patterns (meta edges: similar_to / repeated /\n"
     "contradicts / refines)."},
    {"invalidate_pattern",
     "Mark a mined cross-task pattern (meta edge, the #N id shown by\n"
     "search_patterns) as wrong (soft-invalidate; hidden from\n"
     "search_patterns and spreading activation, kept for audit)."},
    {"causal_directory",
     "L0 directory of recent decisions and their outcomes \u2014 a compact\n"
     "pointer list meant to be pinned in an agent's system prompt."},
    {"intervention_query",
     "Pearl Rung-2 intervention: BEFORE taking an action, query what\n"
     "outcomes similar past actions caused (safe / warning / danger)."},
    {"counterfactual_query",
     "Contrastive (empirical) counterfactual: compare the recorded outcomes\n"
     "of a decision vs an alternative. NOT a Pearl Rung-3 SCM counterfactual.\n"
     "Every verdict is logged as a falsifiable prediction (see\n"
     "prediction_report); same-context branches (forks) render when present."},
    {"prediction_report",
     "Prediction-ledger calibration dashboard: accuracy of past\n"
     "counterfactual verdicts (overall / per method / per task_tag) plus\n"
     "pending predictions that will resolve when either option is recorded."},
    {"reconstruct_lesson",
     "Reconstructive retrieval: Markov-blanket causal subgraph around a\n"
     "topic, plus an LLM narrative when QUORVEL_LLM_* is configured.\n"
     "calibrate>=2 generates N independent reconstructions and reports\n"
     "their agreement."},
};

static_assert(ops::names_every_operation(kDocs), "one doc text per operation");

template <size_t I>
PyMethodDef method_def(std::string& doc) {
    constexpr const auto& op = std::get<I>(ops::kOperations);
    using R = typename std::remove_cvref_t<decltype(op)>::Params;
    constexpr std::string_view text = ops::text_for(kDocs, op.name);
    doc = std::string(op.name) + text_signature<R>() + "\n--\n\n" + std::string(text);
    if constexpr (R::fields().empty()) return {op.name, call_method_noargs<I>, METH_NOARGS, doc.c_str()};
    else {
        auto fn = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_method<I>));
        return {op.name, fn, METH_VARARGS | METH_KEYWORDS, doc.c_str()};
    }
}

// in_memory, the operations in their order, the end mark. Built once; the
// type keeps pointers into it for the whole process.
PyMethodDef* methods() {
    static std::array<std::string, ops::kOperationCount> docs;
    static auto table = [] {
        std::array<PyMethodDef, ops::kOperationCount + 2> t{};
        t[0] = {"in_memory", quorvel_in_memory, METH_NOARGS | METH_STATIC,
                "in_memory()\n--\n\nAn ephemeral in-memory memory (tests, scratch use)."};
        [&]<size_t... I>(std::index_sequence<I...>) { ((t[I + 1] = method_def<I>(docs[I])), ...); }
        (std::make_index_sequence<ops::kOperationCount>());
        t.back() = {nullptr, nullptr, 0, nullptr};
        return t;
    }();
    return table.data();
}

PyObject* create_type() {
    if (std::strlen(kClassDoc) != sizeof(kClassDoc) - 1) {
        PyErr_SetString(PyExc_ValueError, "class doc cannot contain nul bytes");
        return nullptr;
    }
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kClassDoc)},
        {Py_tp_methods, methods()},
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
