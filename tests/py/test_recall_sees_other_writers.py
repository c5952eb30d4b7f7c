"""A memory searched over and over without writes of its own still sees at
once what another process commits to its edges."""
import sqlite3
import subprocess
import sys

import quorvel

WRITER = "import sqlite3, sys\ncon = sqlite3.connect(sys.argv[1])\nwith con:\n    con.execute(sys.argv[2])\n"
MUTEX = '"used redis mutex" →(caused)→ "deadlock under load"'
LOCK = '"used redis mutex" →(enabled)→ "latency spiked"'


def other_process(db, sql):
    subprocess.run([sys.executable, "-c", WRITER, str(db), sql], check=True, timeout=60)


def quiet_searches(q, query):
    """The last of enough searches in a row, with nothing but their own
    bookkeeping committed, for the memory to keep what it can of the store."""
    for _ in range(80):
        out = q.search_memory(query)
    return out


def test_retire_revive_and_delete_by_another_process_reach_the_next_search(tmp_path):
    db = tmp_path / "m.db"
    q = quorvel.Quorvel(str(db))
    del q  # creates the schema
    con = sqlite3.connect(str(db))
    with con:
        for cid, text in (("d1", "used redis mutex"), ("o1", "deadlock under load"), ("o2", "latency spiked")):
            con.execute("INSERT INTO chunks(id, text, created_at) VALUES (?, ?, 1)", (cid, text))
        con.execute("INSERT INTO causal_edges(from_id, to_id, relation, confidence, event_time, discovered_at)"
                    " VALUES ('d1', 'o1', 'caused', 0.9, 1, 1)")
        con.execute("INSERT INTO causal_edges(from_id, to_id, relation, confidence, event_time, discovered_at)"
                    " VALUES ('d1', 'o2', 'enabled', 0.8, 2, 2)")
    con.close()

    q = quorvel.Quorvel(str(db))
    while not q.search_memory("redis mutex").startswith("[unified/spread]"):
        pass

    out = quiet_searches(q, "redis mutex")
    assert MUTEX in out and LOCK in out, out

    # Each change by another process reaches the next search, and the
    # searches after it keep to it: per change, what is shown and what is gone.
    steps = [
        ("UPDATE causal_edges SET valid_to = 5 WHERE id = 1", [LOCK], [MUTEX]),
        ("UPDATE causal_edges SET valid_to = NULL WHERE id = 1", [MUTEX, LOCK], []),
        ("DELETE FROM causal_edges WHERE id = 2", [MUTEX], [LOCK]),
        ("UPDATE chunks SET text = 'deadlock under heavy load' WHERE id = 'o1'",
         ['"used redis mutex" →(caused)→ "deadlock under heavy load"'], []),
    ]
    for sql, shown, gone in steps:
        other_process(db, sql)
        out = q.search_memory("redis mutex")
        assert all(s in out for s in shown) and not any(g in out for g in gone), (sql, out)
        assert quiet_searches(q, "redis mutex") == out, sql


def test_a_posting_written_by_another_process_seeds_the_next_search(tmp_path):
    db = tmp_path / "m.db"
    q = quorvel.Quorvel(str(db))
    for i in range(3):
        q.record_decision(f"used redis mutex {i}", f"deadlock under load {i}", "caused", "infra")
    while not q.search_memory("redis mutex").startswith("[unified/spread]"):
        pass
    quiet_searches(q, "redis mutex")
    assert "No memories found" in q.search_memory("zebra")

    other_process(db, "INSERT INTO bm25_index (token, chunk_id) SELECT 'zebra', from_id FROM causal_edges WHERE id = 2")
    out = q.search_memory("zebra")
    # Seeded by the new posting and spread over the graph, not found by the
    # keyword search that runs when nothing seeds.
    assert out.startswith("[unified/spread]"), out
    assert '"used redis mutex 1" →(caused)→ "deadlock under load 1"' in out, out
