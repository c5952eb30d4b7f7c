"""The Python class `Quorvel` of the installed module: registration, opening a
memory, argument binding and conversion, the interpreter lock around each
operation, and the texts the methods hand back."""
import concurrent.futures
import gc
import json
import os
import pathlib
import re
import shutil
import sqlite3
import subprocess
import sys
import textwrap
import weakref

import pytest

import quorvel
from quorvel import Quorvel

ROOT = pathlib.Path(__file__).resolve().parents[2]
QUORVEL = shutil.which("quorvel", path=os.path.dirname(sys.executable)) or shutil.which("quorvel")

CLASS_DOC = (
    "Unified agent memory: facts, temporal state, and decision\u2192outcome causal\n"
    "edges on one SQLite store, with a hippocampus-style retrieval engine.\n"
    "\n"
    "Example:\n"
    "    >>> from quorvel import Quorvel\n"
    '    >>> mem = Quorvel("~/.local/share/quorvel/quorvel.db")\n'
    '    >>> mem.record_decision("used Redis mutex", "deadlock under load",\n'
    '    ...                     "caused", "concurrency")\n'
    '    >>> print(mem.search_causal(query="cache stampede protection"))\n'
    "\n"
    "Optional embeddings / LLM features are configured through the same\n"
    "environment variables as the MCP server (QUORVEL_EMBED_API,\n"
    "QUORVEL_EMBED_KEY, QUORVEL_LLM_API, \u2026); without them the\n"
    "memory degrades gracefully to BM25-only retrieval."
)

METHODS = [
    "in_memory", "record_decision", "remember", "search_causal", "record_fact", "search_facts",
    "search_memory", "trace_cause", "trace_cause_chain", "invalidate_decision", "resolve_updates",
    "search_patterns", "invalidate_pattern", "causal_directory", "intervention_query",
    "counterfactual_query", "prediction_report", "reconstruct_lesson",
]


def clean_env(tmp_path, **extra):
    """Environment for a child process: no user settings, loopback without proxy."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QUORVEL_", "DEEPSEEK_"))}
    env.update(QUORVEL_CONFIG=str(tmp_path / "absent-config.json"), NO_PROXY="127.0.0.1,localhost",
               no_proxy="127.0.0.1,localhost", NO_COLOR="1",
               PYTHONPATH=str(ROOT / "tests" / "support"))
    env.update(extra)
    return env


def run_py(tmp_path, code, **extra):
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=clean_env(tmp_path, **extra),
                       cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


@pytest.fixture(autouse=True)
def no_user_settings(tmp_path, monkeypatch):
    for k in list(os.environ):
        if k.startswith(("QUORVEL_", "DEEPSEEK_")):
            monkeypatch.delenv(k)
    monkeypatch.setenv("QUORVEL_CONFIG", str(tmp_path / "absent-config.json"))


@pytest.fixture
def mem():
    return Quorvel.in_memory()


# ---------------------------------------------------------------------------
# Module and class registration


def test_module_surface():
    assert quorvel.__version__ == "0.10.0"
    assert quorvel.__doc__ == "quorvel: an agent memory system with a causal core."
    assert quorvel.__all__ == ["Quorvel", "_main", "__version__"]
    names = {}
    exec("from quorvel import *", names)
    assert sorted(k for k in names if k != "__builtins__") == sorted(quorvel.__all__)


def test_class_registration():
    assert Quorvel.__module__ == "builtins"
    assert Quorvel.__qualname__ == "Quorvel"
    assert Quorvel.__text_signature__ == "(db_path)"
    assert Quorvel.__doc__ == CLASS_DOC
    own = [k for k in vars(Quorvel) if not k.startswith("__")]
    assert own == METHODS
    assert Quorvel.in_memory.__text_signature__ == "()"
    assert Quorvel.record_decision.__text_signature__ == (
        "($self, decision, outcome, relation, task_tag, confidence_source=None, context=None, influenced_by=None)")
    assert Quorvel.resolve_updates.__text_signature__ == "($self, limit=None, apply=False)"
    assert Quorvel.prediction_report.__text_signature__ == "($self)"
    assert Quorvel.trace_cause_chain.__doc__.endswith("Defaults: max_depth=3, min_confidence=0.5, limit=5.")
    assert not hasattr(Quorvel, "close") and not hasattr(Quorvel, "__enter__")


# Text signature and doc of every method, as help() shows them.
METHOD_DOCS = [
    ("in_memory", "()", "An ephemeral in-memory memory (tests, scratch use)."),
    ("record_decision", "($self, decision, outcome, relation, task_tag, confidence_source=None, context=None, influenced_by=None)",
     "Record a decision and its observed outcome as a quorvel.\n"
     "Call AFTER acting on a decision and observing the result.\n"
     "relation: caused / enabled / prevented / no_effect.\n"
     "confidence_source: temporal / rule / llm_inferred / user_feedback.\n"
     "context: short situation description — same task_tag+context\n"
     "becomes a comparable branch (fork) for counterfactual queries.\n"
     "influenced_by: ids of past memories (the #N in search results /\n"
     "record responses) that influenced this decision (v18)."),
    ("remember", "($self, messages, date=None)",
     "Extract and store memories from conversation text (LLM auto-extracts\n"
     "facts, lessons, and causal edges). Zero-friction alternative to\n"
     "record_decision. date: YYYY-MM-DD, defaults to today."),
    ("search_causal", "($self, task_tag=None, query=None, limit=None, detail_level=None, max_tokens=None, explain=None)",
     "Search past decisions and their outcomes for situations similar to\n"
     "your current task. Call BEFORE a non-trivial decision.\n"
     "detail_level: l0 (summary), l1 (overview), l2 (full, default).\n"
     "explain=True appends a provenance tag per hit ([seed] / [spread …])."),
    ("record_fact", "($self, key, value, scope=None, confidence=None, replace_same_key=None)",
     "Record a flat fact (preference / tech_stack / config / project).\n"
     "Idempotent; set replace_same_key=True to retire outdated values under\n"
     "the same key+scope. scope: user (default) / session / agent."),
    ("search_facts", "($self, query=None, scope=None, limit=None)",
     "Search flat facts ('what is' information). Without a query, lists the\n"
     "most recently updated facts."),
    ("search_memory", "($self, query, task_tag=None, scope=None, limit=None, detail_level=None, max_tokens=None, explain=None)",
     "Search ALL memory types at once — facts AND causal lessons fused by\n"
     "Reciprocal Rank Fusion into one ranked list. detail_level: l0\n"
     "(pointer) / l1 (overview) / l2 (full, default); max_tokens 0 =\n"
     "unlimited; explain=True appends a provenance tag per hit."),
    ("trace_cause", "($self, outcome_description)",
     "When something went wrong, trace back which past decision could have\n"
     "caused it (single-hop reverse lookup)."),
    ("trace_cause_chain", "($self, outcome_description, max_depth=None, min_confidence=None, limit=None)",
     "Deep failure analysis: trace multi-hop causal chains backward from a\n"
     "bad outcome. Defaults: max_depth=3, min_confidence=0.5, limit=5."),
    ("invalidate_decision", "($self, edge_id, reason=None)",
     "Mark a past causal lesson as wrong (soft-invalidate; hidden from\n"
     "future search/trace results, kept in the DB for audit)."),
    ("resolve_updates", "($self, limit=None, apply=False)",
     "Knowledge-update pass: LLM-judge repeated decisions whose outcomes\n"
     "diverged and supersede the falsified old lessons (preview by default)."),
    ("search_patterns", "($self, query=None, task_tag=None, limit=None)",
     "Search mined cross-task patterns (meta edges: similar_to / repeated /\n"
     "contradicts / refines)."),
    ("invalidate_pattern", "($self, edge_id, reason=None)",
     "Mark a mined cross-task pattern (meta edge, the #N id shown by\n"
     "search_patterns) as wrong (soft-invalidate; hidden from\n"
     "search_patterns and spreading activation, kept for audit)."),
    ("causal_directory", "($self, limit=None)",
     "L0 directory of recent decisions and their outcomes — a compact\n"
     "pointer list meant to be pinned in an agent's system prompt."),
    ("intervention_query", "($self, action, task_tag=None, max_depth=None, limit=None)",
     "Pearl Rung-2 intervention: BEFORE taking an action, query what\n"
     "outcomes similar past actions caused (safe / warning / danger)."),
    ("counterfactual_query", "($self, decision, alternative, task_tag=None, limit=None)",
     "Contrastive (empirical) counterfactual: compare the recorded outcomes\n"
     "of a decision vs an alternative. NOT a Pearl Rung-3 SCM counterfactual.\n"
     "Every verdict is logged as a falsifiable prediction (see\n"
     "prediction_report); same-context branches (forks) render when present."),
    ("prediction_report", "($self)",
     "Prediction-ledger calibration dashboard: accuracy of past\n"
     "counterfactual verdicts (overall / per method / per task_tag) plus\n"
     "pending predictions that will resolve when either option is recorded."),
    ("reconstruct_lesson", "($self, query, max_edges=None, calibrate=None)",
     "Reconstructive retrieval: Markov-blanket causal subgraph around a\n"
     "topic, plus an LLM narrative when QUORVEL_LLM_* is configured.\n"
     "calibrate>=2 generates N independent reconstructions and reports\n"
     "their agreement."),
]


@pytest.mark.parametrize("name,signature,doc", METHOD_DOCS)
def test_method_signatures_and_docs(name, signature, doc):
    method = getattr(Quorvel, name)
    assert (method.__text_signature__, method.__doc__) == (signature, doc)


def test_instances_are_closed_to_extension(mem):
    with pytest.raises(TypeError):
        class Sub(Quorvel):  # noqa: F841
            pass
    with pytest.raises(TypeError):
        weakref.ref(mem)
    with pytest.raises(AttributeError):
        mem.anything = 1
    assert repr(mem).startswith("<builtins.Quorvel object at ")
    assert isinstance(Quorvel.in_memory(), Quorvel) and isinstance(mem.in_memory(), Quorvel)


def test_second_initialization_raises_import_error(tmp_path):
    out = run_py(tmp_path, """
        import sys, quorvel
        del sys.modules["quorvel"]
        try:
            import quorvel
        except ImportError as e:
            print("ImportError")
        """)
    assert out == "ImportError\n"


# ---------------------------------------------------------------------------
# Binding and conversion errors: (call, exception type, exact text or prefix+"*")

def numpy_like_bool(name, value=None):
    """A stand-in for numpy's boolean scalar type, with or without __bool__."""
    ns = {"__module__": "numpy"}
    if value is not None:
        ns["__bool__"] = lambda self: value
    return type(name, (), ns)()


LIST_PREFIX = "argument 'influenced_by': "
BAD_CALLS = [
    (lambda m: m.search_memory(), TypeError,
     "Quorvel.search_memory() missing 1 required positional argument: 'query'"),
    (lambda m: m.record_decision(), TypeError,
     "Quorvel.record_decision() missing 4 required positional arguments: "
     "'decision', 'outcome', 'relation', and 'task_tag'"),
    (lambda m: m.counterfactual_query(), TypeError,
     "Quorvel.counterfactual_query() missing 2 required positional arguments: 'decision' and 'alternative'"),
    (lambda m: m.trace_cause("a", "b"), TypeError,
     "Quorvel.trace_cause() takes 1 positional arguments but 2 were given"),
    (lambda m: m.remember("a", "b", "c"), TypeError,
     "Quorvel.remember() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda m: m.causal_directory(1, 2), TypeError,
     "Quorvel.causal_directory() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda m: m.trace_cause(outcome="x"), TypeError,
     "Quorvel.trace_cause() got an unexpected keyword argument 'outcome'"),
    (lambda m: m.trace_cause("x", outcome_description="y"), TypeError,
     "Quorvel.trace_cause() got multiple values for argument 'outcome_description'"),
    (lambda m: m.search_facts(limit=-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda m: m.search_facts(limit=2**64), OverflowError, "*"),
    (lambda m: m.invalidate_decision(2**63), OverflowError, "*"),
    (lambda m: m.search_facts(limit="3"), TypeError, "argument 'limit': *"),
    (lambda m: m.search_causal(explain=1), TypeError, "argument 'explain': 'int' object cannot be converted to *"),
    (lambda m: m.record_fact("k", "v", replace_same_key="yes"), TypeError, "argument 'replace_same_key': *"),
    (lambda m: m.search_causal(explain=numpy_like_bool("bool")), TypeError,
     "argument 'explain': object of type 'bool' does not define a '__bool__' conversion"),
    (lambda m: m.resolve_updates(apply=None), TypeError,
     "argument 'apply': 'NoneType' object cannot be converted to *"),
    (lambda m: m.record_fact("k", "v", confidence="0.5"), TypeError, "argument 'confidence': *"),
    (lambda m: m.invalidate_decision(None), TypeError, "argument 'edge_id': *"),
    (lambda m: m.invalidate_pattern(1.5), TypeError, "argument 'edge_id': *"),
    (lambda m: m.search_memory(b"q"), TypeError, "argument 'query': 'bytes' object cannot be converted to *"),
    (lambda m: m.trace_cause("\ud800"), UnicodeEncodeError, "*"),
    (lambda m: m.record_decision("a", "b", "caused", "t", influenced_by="12"), TypeError,
     LIST_PREFIX + "Can't extract `str` to `Vec`"),
    (lambda m: m.record_decision("a", "b", "caused", "t", influenced_by={1}), TypeError,
     LIST_PREFIX + "'set' object cannot be converted to 'Sequence'"),
    (lambda m: m.record_decision("a", "b", "caused", "t", influenced_by=[1, "2"]), TypeError, LIST_PREFIX + "*"),
    (lambda m: m.prediction_report(1), TypeError, "*"),
    (lambda m: Quorvel(), TypeError, "Quorvel.__new__() missing 1 required positional argument: 'db_path'"),
    (lambda m: Quorvel(5), TypeError, "argument 'db_path': expected str, bytes or os.PathLike object, not int"),
    (lambda m: Quorvel(FsPath(None)), TypeError, "argument 'db_path': expected FsPath.__fspath__() to return *"),
    (lambda m: Quorvel("a.db", db_path="b.db"), TypeError,
     "Quorvel.__new__() got multiple values for argument 'db_path'"),
    (lambda m: Quorvel.in_memory(1), TypeError, "*"),
]


@pytest.mark.parametrize("call,exc,text", BAD_CALLS)
def test_bad_calls_raise_before_the_operation(mem, call, exc, text):
    with pytest.raises(exc) as info:
        call(mem)
    assert type(info.value) is exc
    msg = str(info.value)
    assert msg.startswith(text[:-1]) if text.endswith("*") else msg == text
    # Nothing was written by any refused call.
    assert "📭" in mem.causal_directory() and "📭" in mem.search_facts()


def test_conversions_that_pass(mem):
    for key in ("alpha", "beta"):
        assert mem.record_fact(key, "value of " + key, confidence=1).startswith("✅")
    # True is the count 1: exactly one fact listed.
    one = mem.search_facts(limit=True)
    assert one == mem.search_facts(limit=1) and one != mem.search_facts(limit=2)
    assert mem.search_causal(explain=None) == mem.search_causal()
    assert mem.resolve_updates() == mem.resolve_updates(apply=False)
    assert mem.record_decision("use cache", "faster", "caused", "perf").endswith("id: 1)")
    # Any sequence of ids: a tuple reads like a list; unknown ids are reported by the operation.
    linked = [mem.record_decision("d", "o", "caused", "t", influenced_by=ids).splitlines()[1:]
              for ids in ((1, 99), [1, 99], range(1, 100, 98))]
    assert linked == [["🔗 Influenced by: #1 (skipped unknown id(s): #99)"]] * 3
    assert len(mem.record_decision("d", "o", "caused", "t", influenced_by=[]).splitlines()) == 1
    # numpy's boolean scalars count as flags, through their __bool__.
    explained = mem.search_causal(query="cache", explain=True)
    assert explained != mem.search_causal(query="cache", explain=False)
    assert mem.search_causal(query="cache", explain=numpy_like_bool("bool_", True)) == explained
    assert (mem.counterfactual_query("use cache", "no cache") ==
            mem.counterfactual_query("use cache", "no cache", limit=None) ==
            mem.counterfactual_query("use cache", "no cache", None, 5))


# ---------------------------------------------------------------------------
# Opening a memory


def test_newer_schema_is_refused(tmp_path):
    db = tmp_path / "v20.db"
    con = sqlite3.connect(db)
    con.execute("PRAGMA user_version=20")
    con.close()
    with pytest.raises(RuntimeError) as info:
        Quorvel(str(db))
    assert str(info.value) == "failed to open memory db: DB schema version 20 is newer than supported 19"


@pytest.mark.parametrize("path,prefix", [
    ("", "failed to open memory db: "),
    ("file/under/a/file.db", "failed to create db dir: "),
])
def test_unusable_paths_raise_runtime_error(tmp_path, monkeypatch, path, prefix):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "file").write_text("not a directory")
    with pytest.raises(RuntimeError) as info:
        Quorvel(path)
    assert str(info.value).startswith(prefix) and len(str(info.value)) > len(prefix)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["file"]


class FsPath:
    """Any os.PathLike."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


def test_paths_take_every_form_open_takes(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    forms = [pathlib.Path("a.db"), b"a.db", FsPath("a.db"), FsPath(b"a.db"), tmp_path / "a.db",
             os.fsencode(tmp_path / "a.db")]
    for i, path in enumerate(forms):
        assert Quorvel(path).record_fact(f"k{i}", "v").startswith("\u2705")
    # A name that is not UTF-8: the bytes, and the str os.listdir gives for them, are one file.
    for path in (b"bad\xff.db", os.fsdecode(b"bad\xff.db"), FsPath(b"bad\xff.db")):
        assert Quorvel(path).record_fact("k", "v").startswith("\u2705")
    assert sorted(n for n in os.listdir(tmp_path) if n.endswith(".db")) == ["a.db", "bad\udcff.db"]
    for name, count in (("a.db", len(forms)), (b"bad\xff.db", 1)):
        con = sqlite3.connect(os.path.join(os.fsencode(tmp_path), os.fsencode(name)))
        assert con.execute("SELECT COUNT(*) FROM agent_facts").fetchone()[0] == count
        con.close()


def test_a_relative_path_names_the_file_of_the_open_after_a_change_of_directory(tmp_path, monkeypatch):
    first, later = tmp_path / "first", tmp_path / "later"
    first.mkdir()
    later.mkdir()
    monkeypatch.chdir(first)
    q = Quorvel("m.db")
    monkeypatch.chdir(later)
    # Calls at once open more connections, and a search the state witness's.
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        answers = list(pool.map(lambda i: q.record_fact(f"k{i}", "v"), range(32)))
    assert all(a.startswith("\u2705") for a in answers)
    assert "k31" in q.search_memory("k31 v")
    del q
    gc.collect()
    assert os.listdir(later) == []
    con = sqlite3.connect(first / "m.db")
    assert con.execute("SELECT COUNT(*) FROM agent_facts").fetchone()[0] == 32
    con.close()


def test_open_errors_name_the_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "junk.db").write_text("not a database\n" * 300)
    (tmp_path / "file").write_text("not a directory")
    (tmp_path / os.fsdecode(b"bad\xff")).write_text("not a directory")
    cases = [
        ("junk.db", "failed to open memory db: junk.db: file is not a database"),
        (pathlib.Path("junk.db"), "failed to open memory db: junk.db: file is not a database"),
        (tmp_path / "junk.db", f"failed to open memory db: {tmp_path}/junk.db: file is not a database"),
        (str(tmp_path), f"failed to open memory db: {tmp_path}: is a directory: give the path of a memory's file "
                        "(a new one is made there when missing)"),
        ("file/a.db", "failed to create db dir: file: Not a directory"),
        (b"bad\xff/a.db", "failed to create db dir: bad\udcff: Not a directory"),
    ]
    for path, error in cases:
        with pytest.raises(RuntimeError) as info:
            Quorvel(path)
        assert str(info.value) == error, path


def test_paths_expand_home_and_create_directories(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    out = run_py(tmp_path, """
        import os, quorvel
        for p in ["~/x/a.db", "plain.db", "deep/er/b.db", "~", "file:u.db?mode=memory", "file:2024.db"]:
            print(quorvel.Quorvel(p).record_fact("k", p)[:1])
            print(quorvel.Quorvel(p).search_facts().splitlines()[0])
        """, HOME=str(home))
    assert out == "✅\n[list] 1 most recent fact(s):\n" * 6
    assert (home / "x" / "a.db").is_file()
    assert (tmp_path / "plain.db").is_file() and (tmp_path / "deep" / "er" / "b.db").is_file()
    assert (tmp_path / "~").is_file()  # "~" alone is a literal file name
    # Never an SQLite URI: these name files in the working directory.
    assert (tmp_path / "file:u.db?mode=memory").is_file() and (tmp_path / "file:2024.db").is_file()
    assert not (tmp_path / "x").exists() and not (tmp_path / "2024.db").exists()


def test_memory_name_opens_an_in_memory_memory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    q = Quorvel(":memory:")
    assert q.record_fact("k", "v").startswith("✅")
    assert q.search_facts().splitlines()[0] == "[list] 1 most recent fact(s):"
    # Each is a memory of its own, as Quorvel.in_memory() gives.
    assert Quorvel(":memory:").search_facts() == Quorvel.in_memory().search_facts()
    assert Quorvel.in_memory().search_facts() != q.search_facts()
    assert list(tmp_path.iterdir()) == []


def test_nul_in_path_is_refused_like_open(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="^embedded null character$"):
        Quorvel("a.db\0evil")
    assert list(tmp_path.iterdir()) == []


def test_paths_without_home_are_literal(tmp_path):
    env = clean_env(tmp_path)
    env.pop("HOME", None)
    code = textwrap.dedent("""
        import quorvel
        for p in ["~/mem/a.db", "~other/b.db"]:
            print(quorvel.Quorvel(db_path=p).record_fact("k", p)[:1])
        """)
    r = subprocess.run([sys.executable, "-c", code], env=env, cwd=tmp_path, capture_output=True, text=True,
                       timeout=120)
    assert (r.returncode, r.stdout) == (0, "✅\n" * 2), r.stderr
    assert (tmp_path / "~" / "mem" / "a.db").is_file() and (tmp_path / "~other" / "b.db").is_file()


def test_file_memory_keeps_records_across_instances(tmp_path):
    db = str(tmp_path / "m.db")
    a = Quorvel(db)
    assert a.record_decision("pin numpy", "build green", "caused", "ci").startswith("✅")
    del a
    b = Quorvel(db)
    assert "pin numpy" in b.causal_directory()
    assert Quorvel.in_memory().causal_directory().startswith("📭")
    # Two in-memory memories are separate.
    first, second = Quorvel.in_memory(), Quorvel.in_memory()
    assert first.record_fact("k", "v").startswith("✅")
    assert second.search_facts().startswith("[list] 📭") and "k" in first.search_facts()


# An orderly end right after a write, the graph prewarm of a memory large
# enough still loading (whatever it is doing, the end stops it): nothing stays
# beside the file, and a copy of the file alone holds the write.
END_AFTER_A_WRITE = """
    import sys, quorvel
    q = quorvel.Quorvel(sys.argv[1])
    assert q.record_decision("moved the last queue onto its own host", "the queue drained", "caused",
                             "ops").startswith("\u2705")
    q.search_memory("last queue host")
    if sys.argv[2] == "release":
        del q
"""


@pytest.mark.parametrize("ending", ["release", "interpreter exit"])
def test_an_orderly_end_leaves_the_file_alone_holding_the_last_write(tmp_path, ending):
    seed = tmp_path / "seed.db"
    q = Quorvel(str(seed))
    for i in range(3000):
        q.record_decision(f"tuned the cache setting {i}", f"the cache path changed {i}", "caused", f"t{i % 50}")
    del q
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("seed")) == ["seed.db"]
    db = tmp_path / "m.db"
    shutil.copy(seed, db)
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(END_AFTER_A_WRITE), str(db), ending],
                       env=clean_env(tmp_path), capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("m.db")) == ["m.db"]
    alone = tmp_path / "alone.db"
    shutil.copy(db, alone)
    con = sqlite3.connect(alone)
    try:
        assert con.execute("SELECT COUNT(*) FROM chunks WHERE text = 'moved the last queue onto its own host'"
                           ).fetchone()[0] == 1
    finally:
        con.close()


# ---------------------------------------------------------------------------
# The interpreter lock is released while an operation works


def test_operations_run_without_the_interpreter_lock(tmp_path):
    # The embeddings endpoint is served by a thread of the same process: if a
    # method kept the lock, the endpoint could not answer and the call would
    # hit its client timeout instead.
    out = run_py(tmp_path, """
        import threading, time, quorvel
        from fake_endpoints import FakeEndpoints
        fake = FakeEndpoints(dim=8).start()
        import os
        os.environ["QUORVEL_EMBED_API"] = fake.base_url
        os.environ["QUORVEL_EMBED_KEY"] = "k"
        m = quorvel.Quorvel.in_memory()
        m.record_fact("db", "postgres 16")
        fake.reset()
        fake.script({"path": "embeddings", "delay": 1.0}, {"path": "embeddings", "delay": 1.0})
        ticks = []
        stop = threading.Event()
        def spin():
            while not stop.is_set():
                ticks.append(1)
                time.sleep(0.001)
        spinner = threading.Thread(target=spin)
        spinner.start()
        results = []
        callers = [threading.Thread(target=lambda: results.append(m.search_memory("which database")))
                   for _ in range(2)]
        t0 = time.monotonic()
        before = len(ticks)
        for c in callers: c.start()
        for c in callers: c.join()
        elapsed = time.monotonic() - t0
        stop.set(); spinner.join()
        print(len(results), elapsed < 6, len(ticks) - before > 100, len(fake.requests("embeddings")) >= 1)
        print(all("postgres" in r for r in results))
        fake.stop()
        """)
    assert out == "2 True True True\nTrue\n"


# ---------------------------------------------------------------------------
# Methods hand back their operation's text unchanged: the same scenario over
# MCP (the other front end of the same operations) gives the same texts.

SCENARIO = [
    ("record_decision", {"decision": "used Redis mutex", "outcome": "deadlock under load",
                         "relation": "caused", "task_tag": "concurrency"}),
    ("record_decision", {"decision": "added request timeout", "outcome": "no more hung workers",
                         "relation": "prevented", "task_tag": "concurrency", "confidence_source": "rule"}),
    ("record_fact", {"key": "db", "value": "postgres 16", "scope": "agent"}),
    ("record_fact", {"key": "db", "value": "postgres 17", "scope": "bogus"}),
    ("search_facts", {"query": "postgres"}),
    ("search_causal", {"query": "redis mutex deadlock", "detail_level": "l1"}),
    ("search_memory", {"query": "redis deadlock", "detail_level": "l0"}),
    ("search_memory", {"query": "x", "detail_level": "l9"}),
    ("trace_cause", {"outcome_description": "deadlock under load"}),
    ("trace_cause_chain", {"outcome_description": "deadlock", "min_confidence": 0.1}),
    ("intervention_query", {"action": "use a Redis mutex"}),
    ("counterfactual_query", {"decision": "used Redis mutex", "alternative": "added request timeout"}),
    ("prediction_report", {}),
    ("reconstruct_lesson", {"query": "redis deadlock"}),
    ("search_patterns", {}),
    ("invalidate_pattern", {"edge_id": 7}),
    ("resolve_updates", {}),
    ("remember", {"messages": "we moved the cache to memcached", "date": "2026-01-02"}),
    ("invalidate_decision", {"edge_id": 1, "reason": "wrong lesson"}),
    ("invalidate_decision", {"edge_id": 999}),
    ("causal_directory", {"limit": 5}),
]


GRAPH_PATH_OPS = {"search_causal", "search_memory", "trace_cause", "trace_cause_chain", "search_facts"}


def mcp_texts(tmp_path):
    lines = [{"jsonrpc": "2.0", "id": 0, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                         "clientInfo": {"name": "pytest", "version": "1"}}},
             {"jsonrpc": "2.0", "method": "notifications/initialized"}]
    texts = []
    # One server per call keeps the calls in order.
    env = clean_env(tmp_path, HOME=str(tmp_path), QUORVEL_DB=str(tmp_path / "mcp.db"))
    for i, (name, args) in enumerate(SCENARIO, start=1):
        call = {"jsonrpc": "2.0", "id": i, "method": "tools/call", "params": {"name": name, "arguments": args}}
        data = "".join(json.dumps(m) + "\n" for m in lines + [call]).encode()
        r = subprocess.run([QUORVEL], input=data, capture_output=True, env=env, timeout=60)
        replies = [json.loads(l) for l in r.stdout.splitlines()]
        (reply,) = [m for m in replies if m.get("id") == i]
        texts.append(reply["result"]["content"][0]["text"])
    return texts


@pytest.mark.skipif(not QUORVEL, reason="quorvel command not installed")
def test_methods_return_the_operation_texts(tmp_path):
    # Like the MCP side, each call gets a fresh instance over the file, so that
    # both stores go through the same opens, calls and final flushes.
    texts = []
    for name, args in SCENARIO:
        mem = Quorvel(str(tmp_path / "py.db"))
        texts.append(getattr(mem, name)(**args))
        del mem
    assert all(isinstance(t, str) for t in texts)
    assert texts[0] == ("✅ Recorded: [concurrency] used Redis mutex →(caused)→ deadlock under load "
                        "(confidence: 0.60, id: 1)")
    assert texts[7] == "❌ Invalid detail_level 'l9' — use one of: l0, l1, l2"
    assert texts[18].startswith("✅ Invalidated edge #1: ")
    assert texts[19].startswith("❌")
    (tmp_path / "mcp").mkdir()
    over_mcp = mcp_texts(tmp_path / "mcp")
    for (name, _), ours, theirs in zip(SCENARIO, texts, over_mcp):
        # Right after an open, a search may run before or after the prewarm
        # thread has built the graph; each retrieval path has its own text,
        # named on the first line.
        # Activation scores also follow the graph's age (co-recall links
        # flushed before or after its build).
        if name in GRAPH_PATH_OPS:
            if ours.split("\n", 1)[0] != theirs.split("\n", 1)[0]:
                continue
            ours, theirs = (re.sub(r"\d+%", "N%", t) for t in (ours, theirs))
        assert ours == theirs, name


@pytest.mark.skipif(not QUORVEL, reason="quorvel command not installed")
def test_stored_bytes_that_are_not_utf8_read_as_replacement_characters(tmp_path):
    # A tag from an older file or another writer: every method still answers,
    # with the bytes replaced as the MCP answer replaces them.
    db = tmp_path / "m.db"
    mem = Quorvel(str(db))
    mem.record_decision("pin numpy", "build green", "caused", "ci")
    del mem
    con = sqlite3.connect(db)
    con.execute("UPDATE causal_edges SET task_tag = CAST(X'74FF' AS TEXT)")
    # The graph's answer (once it is built beside the calls) shows no tags,
    # the keyword answer does; both show the decision's text.
    con.execute("UPDATE chunks SET text = CAST(X'FF' AS TEXT) || ' ' || text WHERE text = 'pin numpy'")
    con.commit()
    con.close()
    ours = Quorvel(str(db)).causal_directory()
    assert "t\ufffd" in ours and "\ufffd pin numpy" in ours
    assert "\ufffd pin numpy" in Quorvel(str(db)).search_causal(query="numpy")
    call = [{"jsonrpc": "2.0", "id": 0, "method": "initialize",
             "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                        "clientInfo": {"name": "pytest", "version": "1"}}},
            {"jsonrpc": "2.0", "method": "notifications/initialized"},
            {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
             "params": {"name": "causal_directory", "arguments": {}}}]
    r = subprocess.run([QUORVEL], input="".join(json.dumps(m) + "\n" for m in call).encode(), capture_output=True,
                       env=clean_env(tmp_path, HOME=str(tmp_path), QUORVEL_DB=str(db)), timeout=60)
    (reply,) = [m for m in map(json.loads, r.stdout.splitlines()) if m.get("id") == 1]
    assert reply["result"]["content"][0]["text"] == ours
