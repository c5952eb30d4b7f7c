"""Ids across `sleep --restore`: an id the live database handed out before
the restore names afterwards the lesson it was handed out for, or nothing,
for causal edges (`invalidate_decision`) and pattern edges
(`invalidate_pattern`), though the consolidated copy numbered lessons of its
own meanwhile."""
import re
import sqlite3

import pytest

import quorvel

from qv_cli_util import clean_env, run

TOPICS = {
    "a": "cache the session tokens in redis before the login handler",
    "b": "retry the flaky upload job with exponential backoff delays",
    "x": "pin the database driver version in the lockfile for builds",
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


def pair(q, key):
    """Records topic `key` under two task tags (a pattern for `sleep` to mine)."""
    for tag in ("api", "web"):
        record(q, f"{TOPICS[key]} {tag}", f"outcome of {key} {tag}", tag)


def rows(db, sql):
    con = sqlite3.connect(db)
    try:
        return {r[0]: r[1:] for r in con.execute(sql)}
    finally:
        con.close()


def edge_lessons(db):
    """Every causal edge: id -> (decision text, outcome text, relation, event time)."""
    return rows(db, "SELECT e.id, cf.text, ct.text, e.relation, e.event_time FROM causal_edges e"
                    " JOIN chunks cf ON cf.id = e.from_id JOIN chunks ct ON ct.id = e.to_id")


def pattern_lessons(db):
    """Every meta edge: id -> (first decision text, second decision text, relation)."""
    return rows(db, "SELECT m.id, cf.text, ct.text, m.relation FROM meta_causal_edges m"
                    " JOIN chunks cf ON cf.id = m.from_id JOIN chunks ct ON ct.id = m.to_id")


def test_every_id_the_live_file_handed_out_names_its_own_lesson_or_nothing_after_a_restore(memory):
    env, db, q = memory
    pair(q, "a")
    made = command(env, db, "sleep", "--immutable").stdout
    copy = re.search(r"consolidated store: (.+)\n", made).group(1)
    # The copy goes on too, through commands run on it: lessons and a cycle.
    on_copy = quorvel.Quorvel(copy)
    pair(on_copy, "x")
    del on_copy
    command(env, copy, "sleep")
    # The live file goes on: two decisions and a cycle of its own.
    pair(q, "b")
    command(env, db, "sleep")
    held_edges, held_patterns = edge_lessons(db), pattern_lessons(db)
    restored_edges, restored_patterns = edge_lessons(copy), pattern_lessons(copy)
    # The two files numbered different lessons alike: the fault needs both.
    assert any(held_edges[i] != e for i, e in restored_edges.items() if i in held_edges), (held_edges, restored_edges)
    assert any(held_patterns[i] != p for i, p in restored_patterns.items() if i in held_patterns), (
        held_patterns, restored_patterns)

    command(env, db, "sleep", "--restore", copy)

    live_edges, live_patterns = edge_lessons(db), pattern_lessons(db)
    assert sorted(live_edges.values()) == sorted(restored_edges.values())
    assert sorted(live_patterns.values()) == sorted(restored_patterns.values())
    for i, lesson in held_edges.items():
        assert live_edges.get(i, lesson) == lesson, f"edge #{i} was {lesson}, now names {live_edges[i]}"
    for i, lesson in held_patterns.items():
        assert live_patterns.get(i, lesson) == lesson, f"pattern #{i} was {lesson}, now names {live_patterns[i]}"
    # An agent holding the ids: each retires its own lesson or finds nothing.
    for i, (decision, outcome, relation, _) in held_edges.items():
        own = f"\"{decision}\" \u2192({relation})\u2192 \"{outcome}\""
        answer = q.invalidate_decision(i)
        assert answer == f"\u274c Edge #{i} not found." or answer.startswith(
            (f"\u2705 Invalidated edge #{i}: {own}", f"\u274c Edge #{i} was already invalidated: {own}")), answer
    for i, (first, second, relation) in held_patterns.items():
        own = f"\"{first}\" --[{relation}]--> \"{second}\""
        answer = q.invalidate_pattern(i)
        assert answer == f"\u274c Pattern edge #{i} not found." or answer.startswith(
            (f"\u2705 Invalidated pattern edge #{i}: {own}",
             f"\u274c Pattern edge #{i} was already invalidated: {own}")), answer
    # New lessons take ids above every id either file handed out.
    assert record(q, "after decision", "after outcome") > max([*held_edges, *restored_edges])
