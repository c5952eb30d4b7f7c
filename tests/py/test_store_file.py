"""A memory file is a plain SQLite database that other readers can open."""
import os
import sqlite3
import subprocess
import sys

import quorvel
from qv_cli_util import QUORVEL

TABLES = {
    "chunks", "session_logs", "causal_edges", "meta_causal_edges", "edge_embeddings",
    "chunk_embeddings", "agent_facts", "agent_facts_embeddings", "bm25_index",
    "cooccurrence_edges", "recall_audit", "decision_forks", "pending_predictions",
}


def test_sqlite3_reads_what_quorvel_wrote(tmp_path):
    path = tmp_path / "m.db"
    q = quorvel.Quorvel(str(path))
    assert q.record_decision("used Redis mutex", "deadlock under load", "caused", "concurrency").startswith("✅ Recorded: ")
    assert q.record_fact("editor", "vim").startswith("✅")
    del q

    con = sqlite3.connect(str(path))
    try:
        assert con.execute("PRAGMA user_version").fetchone()[0] == 19
        assert con.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
        names = {r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type='table'")}
        assert TABLES <= names
        row = con.execute(
            "SELECT cf.text, ct.text, e.relation, e.task_tag FROM causal_edges e "
            "JOIN chunks cf ON cf.id = e.from_id JOIN chunks ct ON ct.id = e.to_id"
        ).fetchone()
        assert row == ("used Redis mutex", "deadlock under load", "caused", "concurrency")
        assert con.execute("SELECT key, value FROM agent_facts").fetchall() == [("editor", "vim")]
        assert con.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    finally:
        con.close()


def test_reopening_changes_nothing(tmp_path):
    path = tmp_path / "m.db"
    quorvel.Quorvel(str(path))
    con = sqlite3.connect(str(path))
    before = con.execute("SELECT type, name, sql FROM sqlite_master ORDER BY name").fetchall()
    con.close()
    quorvel.Quorvel(str(path))
    con = sqlite3.connect(str(path))
    after = con.execute("SELECT type, name, sql FROM sqlite_master ORDER BY name").fetchall()
    version = con.execute("PRAGMA user_version").fetchone()[0]
    con.close()
    assert before == after and version == 19


def test_a_process_that_exits_right_after_the_open_reports_dangling_references(tmp_path):
    # A current file with an edge whose outcome chunk is gone: every open
    # reports it before it returns, so even a process that ends at once
    # (without running its exit handlers) has printed it.
    path = tmp_path / "m.db"
    q = quorvel.Quorvel(str(path))
    assert q.record_decision("pin the compiler", "builds agree", "caused", "ci").startswith("✅")
    del q
    con = sqlite3.connect(str(path), isolation_level=None)
    con.execute("DELETE FROM bm25_index")
    con.execute("DELETE FROM chunks WHERE text = 'builds agree'")
    con.close()
    report = ("[migrate] foreign_key_check: 1 violation(s) in legacy data (kept as-is): "
              "causal_edges rowid=1 → parent chunks\n")
    opens = [
        [sys.executable, "-c", "import os, sys, quorvel; quorvel.Quorvel(sys.argv[1]); os._exit(0)", str(path)],
        [QUORVEL],  # the stdio server, its input closed before it was initialized
    ]
    env = {**os.environ, "QUORVEL_DB": str(path), "QUORVEL_LOG": ""}
    for argv in opens:
        for _ in range(3):
            r = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
            assert r.stderr.count(report) == 1, (argv, r.stderr)
