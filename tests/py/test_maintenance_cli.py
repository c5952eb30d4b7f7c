"""The maintenance commands `link`, `refute`, `resolve-updates`, `polarity`
and `novelty` end to end: stores written through the Python class (event
times and polarities set with sqlite3), the installed command run on them,
model calls answered by the local fake endpoints."""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

import quorvel

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from fake_endpoints import FakeEndpoints  # noqa: E402

QUORVEL = shutil.which("quorvel", path=os.path.dirname(sys.executable)) or shutil.which("quorvel")
T0 = 1_700_000_000


def run(tmp_path, *args, llm=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVEL_") and k != "DEEPSEEK_API_KEY"}
    env["HOME"] = str(tmp_path / "home")
    env["QUORVEL_CONFIG"] = str(tmp_path / "config.json")
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost"
    if llm is not None:
        env.update({"QUORVEL_LLM_API": llm.base_url + "/v1", "QUORVEL_LLM_KEY": "k"})
    return subprocess.run([QUORVEL, *args], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60)


def store(path, edges):
    """Records (decision, outcome) pairs in order, then sets edge k's event
    time to T0 + offsets[k] and clears every outcome polarity."""
    q = quorvel.Quorvel(str(path))
    for decision, outcome, _ in edges:
        q.record_decision(decision, outcome, "caused", "ci")
    del q
    con = sqlite3.connect(path)
    with con:
        for n, (_, _, offset) in enumerate(edges, start=1):
            con.execute("UPDATE causal_edges SET event_time = ?, outcome_polarity = NULL WHERE id = ?",
                        (T0 + offset, n))
    con.close()
    return path


def rows(path, sql, *args):
    con = sqlite3.connect(path)
    try:
        return con.execute(sql, args).fetchall()
    finally:
        con.close()


def default_db(tmp_path):
    return tmp_path / "home" / ".local" / "share" / "quorvel" / "quorvel.db"


PARSER_PAIR = [("build the parser", "build failed: error in parser_module"),
               ("fix parser_module error handling", "parser tests are green")]


# --- link -----------------------------------------------------------------

def test_link_on_an_empty_store_stops_after_the_header(tmp_path):
    db = tmp_path / "empty.db"
    quorvel.Quorvel(str(db))
    r = run(tmp_path, "link", "--db", str(db))
    assert r.returncode == 1
    assert r.stdout == f"=== Causal Chain Linker ===\nDB: {db} (0 edges before linking)\n\n"
    assert r.stderr == "No edges. Run `extract` or `reasoning` first.\n"


@pytest.mark.parametrize("gap, bridges", [(45, 1), (400, 0)])
def test_link_bridges_a_failure_and_its_fix_only_within_minutes(tmp_path, gap, bridges):
    db = store(tmp_path / "q.db", [(*PARSER_PAIR[0], 0), (*PARSER_PAIR[1], gap)])
    r = run(tmp_path, "link", "--db", str(db))
    assert r.returncode == 0, r.stderr
    assert (f"  Edges scanned:          2\n  Temporal links found:   {bridges}\n"
            f"  Text-overlap links:     {bridges}\n  Self-loops skipped:     0\n"
            f"  Bridge edges created:   {bridges}\n\nTotal edges after linking: {2 + bridges}\n") in r.stdout
    made = rows(db, "SELECT from_id, to_id, relation, confidence, discovered_by, task_tag FROM causal_edges "
                    "WHERE discovered_by = 'rule'")
    if not bridges:
        assert made == []
        assert "No multi-hop chains found yet.\n" in r.stdout
        return
    [(a_outcome,)] = rows(db, "SELECT to_id FROM causal_edges WHERE id = 1")
    [(b_decision,)] = rows(db, "SELECT from_id FROM causal_edges WHERE id = 2")
    assert made == [(a_outcome, b_decision, "caused", 0.52, "rule", "chain-link:text")]
    assert "Found 1 chains! Sample:\n  Chain 1: 2 hops\n    hop 1: build failed: error in parser_module\n" in r.stdout

    again = run(tmp_path, "link", "--db", str(db))
    assert again.returncode == 0, again.stderr
    assert "  Text-overlap links:     1\n" in again.stdout
    assert "  Bridge edges created:   0\n\nTotal edges after linking: 3\n" in again.stdout
    # The bridge starts at the first edge's outcome chunk: that ordered pair is a self-loop.
    assert "  Self-loops skipped:     1\n" in again.stdout


def test_link_works_on_the_given_database_and_refuses_other_words(tmp_path):
    default = default_db(tmp_path)
    default.parent.mkdir(parents=True)
    store(default, [(*PARSER_PAIR[0], 0), (*PARSER_PAIR[1], 45)])
    other = store(tmp_path / "other.db", [(*PARSER_PAIR[0], 0), (*PARSER_PAIR[1], 45)])
    r = run(tmp_path, "link", "--db", str(other))
    assert r.returncode == 0, r.stderr
    assert rows(other, "SELECT COUNT(*) FROM causal_edges") == [(3,)]
    assert rows(default, "SELECT COUNT(*) FROM causal_edges") == [(2,)]

    for words, message in [(["--dry-run"], "unknown flag: --dry-run"), (["x.db"], "unknown flag: x.db"),
                           (["--db"], "--db requires a path")]:
        bad = run(tmp_path, "link", *words)
        assert (bad.returncode, bad.stdout) == (1, "")
        assert bad.stderr == f"{message}\nUsage: quorvel link [--db <PATH>]\n"
    assert rows(default, "SELECT COUNT(*) FROM causal_edges") == [(2,)]


# --- refute ---------------------------------------------------------------

def test_refute_store_grades_live_causal_rows_only_and_twice(tmp_path):
    db = tmp_path / "q.db"
    q = quorvel.Quorvel(str(db))
    q.record_decision("deploy the api", "deploy failed", "caused", "ops")
    q.record_decision("deploy the api", "deploy ok", "caused", "ops")  # retires the first
    q.record_decision("deploy the api", "deploy ok", "caused", "ops")
    q.record_fact("editor", "vim", "user")  # a fact edge in the graph, no causal row
    del q
    for _ in range(2):
        r = run(tmp_path, "refute", "--store", "--db", str(db))
        assert r.returncode == 0, r.stderr
        graded = int(r.stdout.split("Total edges graded: ")[1].split("\n")[0])
        assert graded == 3
        assert r.stderr.endswith("\n  Storing grades in DB...\n  Stored grades for 2 edges\n")
    stored = rows(db, "SELECT id, valid_to IS NULL, refutation_grade, refutation_detail FROM causal_edges")
    for edge_id, live, grade, detail in stored:
        if not live:
            assert (grade, detail) == (None, None)
            continue
        assert grade in "ABCDF"
        checks = json.loads(detail)
        assert [c["name"] for c in checks] == ["confounder", "corroboration", "placebo", "backdoor", "temporal"]
        assert all(list(c) == ["detail", "name", "result", "score"] for c in checks)
    assert not default_db(tmp_path).exists()


# --- resolve-updates ------------------------------------------------------

def timing_store(tmp_path):
    """One decision with an older outcome and two newer, equal ones: the old
    edge is in two pairs."""
    return store(tmp_path / "q.db", [("deploy the api", "deploy took 5 minutes", 0),
                                     ("deploy the api", "deploy took 9 minutes", 100),
                                     ("deploy the api", "deploy took 9 minutes", 200)])


SUPERSEDES = {"path": "chat", "content": '{"supersedes": true, "reasoning": "newer timing"}', "repeat": True}
PAIR_LINE = ('[edge 1] "deploy the api" \u2192 "deploy took 5 minutes"\n'
             '            now: "deploy took 9 minutes"')


def test_resolve_updates_previews_then_applies_each_old_edge_once(tmp_path):
    db = timing_store(tmp_path)
    with FakeEndpoints() as fake:
        fake.script(SUPERSEDES)
        preview = run(tmp_path, "resolve-updates", "--db", str(db), llm=fake)
        assert preview.returncode == 0, preview.stderr
        assert preview.stdout.count(PAIR_LINE + "  \u2717 would supersede \u2014 newer timing\n") == 2
        assert preview.stdout.endswith("Preview only (no changes). Re-run with --apply to invalidate the "
                                       "superseded edges.\n")
        assert rows(db, "SELECT COUNT(*) FROM causal_edges WHERE valid_to IS NULL") == [(3,)]

        fake.reset()
        fake.script(SUPERSEDES)
        applied = run(tmp_path, "resolve-updates", "--apply", "--db", str(db), llm=fake)
        assert applied.returncode == 0, applied.stderr
        assert applied.stdout.count("[edge 1]") == 1
        assert applied.stdout.endswith("  \u2717 SUPERSEDED \u2014 newer timing\n\nApplied: 1 edge(s) invalidated.\n")
        assert len(fake.requests("chat")) == 1
    assert rows(db, "SELECT id FROM causal_edges WHERE valid_to IS NOT NULL") == [(1,)]


def test_resolve_updates_counts_only_rows_it_changed(tmp_path):
    db = timing_store(tmp_path)
    con = sqlite3.connect(db)
    with con:  # another writer's rule keeps edge 1 as it is
        con.execute("CREATE TRIGGER keep_one BEFORE UPDATE ON causal_edges WHEN OLD.id = 1 "
                    "BEGIN SELECT RAISE(IGNORE); END")
    con.close()
    with FakeEndpoints() as fake:
        fake.script(SUPERSEDES)
        r = run(tmp_path, "resolve-updates", "--apply", "--db", str(db), llm=fake)
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith("Applied: 0 edge(s) invalidated.\n")
    assert rows(db, "SELECT COUNT(*) FROM causal_edges WHERE valid_to IS NULL") == [(3,)]


@pytest.mark.parametrize("words, message", [
    (["--limit", "-5"], "bad limit: -5"),
    (["--limit", "abc"], "bad limit: abc"),
    (["--limit"], "--limit requires a number"),
    (["--bogus"], "unknown flag: --bogus\nUsage: quorvel resolve-updates [--db <PATH>] [--limit N] [--apply]"),
])
def test_resolve_updates_option_errors(tmp_path, words, message):
    r = run(tmp_path, "resolve-updates", *words)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", message + "\n")
    assert not (tmp_path / "home").exists()


def test_resolve_updates_without_a_model_previews_and_changes_nothing(tmp_path):
    db = timing_store(tmp_path)
    r = run(tmp_path, "resolve-updates", "--apply", "--db", str(db))
    assert r.returncode == 0, r.stderr
    assert "No QUORVEL_LLM_API configured" in r.stdout
    assert r.stdout.count("  (no LLM \u2014 preview only)\n") == 2
    assert r.stdout.endswith("Applied: 0 edge(s) invalidated.\n")


# --- polarity -------------------------------------------------------------

def test_polarity_without_a_model_reads_the_signal_words(tmp_path):
    db = store(tmp_path / "q.db", [("run the build", "build failed with an error", 0),
                                   ("run the tests", "all tests passed", 1),
                                   ("move the file", "moved the file to src", 2)])
    r = run(tmp_path, "polarity", "--db", str(db))
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("No LLM configured \u2014 using the signal-word heuristic.\n"
                               "Judging polarity of 3 edge(s)...\n\n"
                               "[1/3] edge 1 \u2192 negative\n[2/3] edge 2 \u2192 positive\n"
                               "[3/3] edge 3 \u2192 neutral\n")
    assert rows(db, "SELECT outcome_polarity FROM causal_edges ORDER BY id") == [
        ("negative",), ("positive",), ("neutral",)]
    again = run(tmp_path, "polarity", "--db", str(db))
    assert again.stdout.endswith("No valid edges missing outcome polarity. Nothing to do.\n")


def test_polarity_refuses_an_answer_in_the_wrong_case_and_honours_the_limit(tmp_path):
    db = store(tmp_path / "q.db", [(f"step {n}", "all tests passed", n) for n in range(5)])
    with FakeEndpoints() as fake:
        fake.script({"path": "chat", "content": '{"polarity": "Positive"}', "repeat": True})
        r = run(tmp_path, "polarity", "--limit", "2", "--db", str(db), llm=fake)
    assert r.returncode == 0, r.stderr
    assert ("[1/2] edge 1 LLM judge failed: LLM returned unknown polarity: Positive (heuristic fallback)\n"
            "[1/2] edge 1 \u2192 positive\n") in r.stdout
    assert "[2/2] edge 2 \u2192 positive\n" in r.stdout
    assert r.stdout.endswith("  processed:  2\n  updated:    2\n  llm failed: 2\n  failed:     0\n")
    assert rows(db, "SELECT outcome_polarity FROM causal_edges ORDER BY id") == [
        ("positive",), ("positive",), (None,), (None,), (None,)]


# --- novelty --------------------------------------------------------------

def dump(path):
    con = sqlite3.connect(path)
    try:
        return list(con.iterdump())
    finally:
        con.close()


def test_novelty_without_a_prediction_records_and_writes_nothing(tmp_path):
    db = store(tmp_path / "q.db", [("retry the upload", "upload failed with a timeout", 0)])
    before = dump(db)
    r = run(tmp_path, "novelty", "x", "it broke", "--db", str(db))
    assert r.returncode == 0, r.stderr
    assert r.stdout == ('=== Novelty gate (entropy) ===\ndecision: "x"\nactual:   "it broke"\n'
                        "surprise: 1.00  \u2014 RECORD\n")
    seen = run(tmp_path, "novelty", "retry the upload", "upload failed with a timeout", "--db", str(db))
    assert seen.returncode == 0, seen.stderr
    assert "predicted: " in seen.stdout
    assert dump(db) == before


def test_novelty_asks_the_world_model_only_when_the_mode_calls_for_it(tmp_path):
    db = store(tmp_path / "q.db", [("retry the upload", "upload failed with a timeout", 0)])
    with FakeEndpoints(chat_content="it broke") as fake:
        hybrid = run(tmp_path, "novelty", "x", "it broke", "--mode", "hybrid", "--db", str(db), llm=fake)
        assert hybrid.stdout.startswith("=== Novelty gate (hybrid) ===\n")
        assert "surprise: 1.00  \u2014 RECORD\n" in hybrid.stdout
        assert fake.requests("chat") == []

        gap = run(tmp_path, "novelty", "x", "it broke", "--mode", " Gap ", "--db", str(db), llm=fake)
        assert gap.stdout.startswith("=== Novelty gate (prediction_gap) ===\n")
        assert gap.stdout.endswith("surprise: 0.00  \u2014 skip\npredicted: it broke\n")
        (request,) = fake.requests("chat")
        body = json.loads(request["body"])
        assert body["messages"][1]["content"] == 'Decision/action: "x"\nPredict the most likely outcome:'
        assert (body["max_tokens"], body["temperature"]) == (80, 0.0)


@pytest.mark.parametrize("words, message", [
    (["x"], "Usage: quorvel novelty <decision> <actual> [--mode entropy|prediction_gap|hybrid] [--db <PATH>]"),
    (["a", "b", "--verbose"], "unknown flag: --verbose"),
    (["a", "b", "--mode"], "--mode needs a value"),
])
def test_novelty_word_errors(tmp_path, words, message):
    r = run(tmp_path, "novelty", *words)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", message + "\n")
