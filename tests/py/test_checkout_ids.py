"""Ids across `checkout`: an id the database handed out before a checkout
names afterwards the lesson it was handed out for, or nothing, for causal
edges (`invalidate_decision`) and pattern edges (`invalidate_pattern`)."""
import re
import sqlite3

import pytest

import quorvel

from qv_cli_util import clean_env, run

TOPICS = {
    "a": "cache the session tokens in redis before the login handler",
    "b": "retry the flaky upload job with exponential backoff delays",
    "x": "pin the database driver version in the lockfile for builds",
    "z": "split the nightly report into one query per customer region",
}


@pytest.fixture
def memory(tmp_path, monkeypatch):
    monkeypatch.setenv("QUORVEL_NO_LLM_POLARITY", "1")
    env = clean_env(tmp_path)
    db = tmp_path / "ids.db"
    q = quorvel.Quorvel(str(db))
    yield env, db, q
    del q


def command(env, db, *words):
    r = run(env, *words, "--db", str(db))
    assert r.returncode == 0, r.stderr
    return r


def record(q, decision, outcome, tag="t"):
    answer = q.record_decision(decision, outcome, "caused", tag)
    found = re.search(r"id: (\d+)\)", answer)
    assert found, answer
    return int(found.group(1))


def edge_lessons(db):
    """Every causal edge: id -> (decision text, outcome text)."""
    con = sqlite3.connect(db)
    try:
        return {i: (f, t) for i, f, t in con.execute(
            "SELECT e.id, cf.text, ct.text FROM causal_edges e"
            " JOIN chunks cf ON cf.id = e.from_id JOIN chunks ct ON ct.id = e.to_id")}
    finally:
        con.close()


def pattern_lessons(db):
    """Every meta edge: id -> (first decision text, second decision text, relation)."""
    con = sqlite3.connect(db)
    try:
        return {i: (f, t, r) for i, f, t, r in con.execute(
            "SELECT m.id, cf.text, ct.text, m.relation FROM meta_causal_edges m"
            " JOIN chunks cf ON cf.id = m.from_id JOIN chunks ct ON ct.id = m.to_id")}
    finally:
        con.close()


def test_the_id_of_a_decision_a_checkout_dropped_never_retires_another(memory):
    env, db, q = memory
    for word in ("alpha", "beta", "delta"):
        record(q, f"{word} decision", f"{word} outcome")
    command(env, db, "commit", "-m", "three")
    assert record(q, "fourth decision", "fourth outcome") == 4
    command(env, db, "checkout", "HEAD")
    gamma = record(q, "gamma decision", "gamma outcome")
    command(env, db, "commit", "-m", "gamma")
    command(env, db, "checkout", "HEAD")

    assert q.invalidate_decision(4) == "\u274c Edge #4 not found."
    assert q.invalidate_decision(gamma).startswith(f"\u2705 Invalidated edge #{gamma}: \"gamma decision\"")


def pair(q, key, handed):
    """Records topic `key` under two task tags (a pattern for `sleep` to mine)."""
    for tag in ("api", "web"):
        text = f"{TOPICS[key]} {tag}"
        handed[record(q, text, f"outcome of {key} {tag}", tag)] = (text, f"outcome of {key} {tag}")


def sleep(env, db, patterns):
    """Runs `sleep` and notes every pattern id it handed out."""
    command(env, db, "sleep")
    for i, lesson in pattern_lessons(db).items():
        patterns.setdefault(i, lesson)


def test_every_id_handed_out_names_its_own_lesson_or_nothing_after_a_checkout_of_an_older_commit(memory):
    env, db, q = memory
    edges, patterns = {}, {}
    pair(q, "a", edges)
    command(env, db, "commit", "-m", "a")
    # Lessons and patterns that a checkout drops, their ids kept by an agent.
    pair(q, "x", edges)
    sleep(env, db, patterns)
    command(env, db, "checkout", "HEAD")
    pair(q, "b", edges)
    a_again = f"{TOPICS['a']} api"
    edges[record(q, a_again, "outcome of a api", "api")] = (a_again, "outcome of a api")
    sleep(env, db, patterns)  # merges the repeated lesson, mines the pairs again
    command(env, db, "commit", "-m", "merged")
    pair(q, "z", edges)
    sleep(env, db, patterns)
    command(env, db, "commit", "-m", "later")
    assert len(patterns) >= 4, patterns

    command(env, db, "checkout", "HEAD~1")

    live_edges, live_patterns = edge_lessons(db), pattern_lessons(db)
    assert set(live_edges.values()) == {e for i, e in edges.items() if not e[0].startswith((TOPICS["x"], TOPICS["z"]))}
    for i, lesson in edges.items():
        assert live_edges.get(i, lesson) == lesson, f"edge #{i} was {lesson}, now names {live_edges[i]}"
    for i, lesson in patterns.items():
        assert live_patterns.get(i, lesson) == lesson, f"pattern #{i} was {lesson}, now names {live_patterns[i]}"
    gone = [i for i in patterns if i not in live_patterns]
    assert gone, patterns
    assert q.invalidate_pattern(gone[0]) == f"\u274c Pattern edge #{gone[0]} not found."
    # New lessons take ids above every id handed out before.
    assert record(q, "after decision", "after outcome") > max(edges)
