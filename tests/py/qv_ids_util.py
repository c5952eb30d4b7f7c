"""Helpers of the tests of lesson ids across `checkout` and `sleep
--restore`: a memory with the environment of its commands, decisions
recorded through the module, and the lesson each id names in a file."""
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
    """The command environment, the database path and the module's memory on it."""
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
    """Records topic `key` under two task tags (a pattern for `sleep` to
    mine); returns id -> (decision text, outcome text)."""
    handed = {}
    for tag in ("api", "web"):
        text = f"{TOPICS[key]} {tag}"
        handed[record(q, text, f"outcome of {key} {tag}", tag)] = (text, f"outcome of {key} {tag}")
    return handed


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
