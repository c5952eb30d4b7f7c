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

    def quiet_search():
        # Enough searches in a row, with nothing but their own bookkeeping
        # committed, for the memory to keep what it can of the edges.
        for _ in range(80):
            out = q.search_memory("redis mutex")
        return out

    out = quiet_search()
    assert MUTEX in out and LOCK in out, out

    other_process(db, "UPDATE causal_edges SET valid_to = 5 WHERE id = 1")
    out = q.search_memory("redis mutex")
    assert MUTEX not in out and LOCK in out, out
    assert quiet_search() == out

    other_process(db, "UPDATE causal_edges SET valid_to = NULL WHERE id = 1")
    out = q.search_memory("redis mutex")
    assert MUTEX in out and LOCK in out, out
    assert quiet_search() == out

    other_process(db, "DELETE FROM causal_edges WHERE id = 2")
    out = q.search_memory("redis mutex")
    assert MUTEX in out and LOCK not in out, out
    assert quiet_search() == out

    # A chunk's text rewritten by another process is shown at once.
    other_process(db, "UPDATE chunks SET text = 'deadlock under heavy load' WHERE id = 'o1'")
    out = q.search_memory("redis mutex")
    assert '"used redis mutex" →(caused)→ "deadlock under heavy load"' in out, out
    assert quiet_search() == out


def test_a_posting_written_by_another_process_seeds_the_next_search(tmp_path):
    db = tmp_path / "m.db"
    q = quorvel.Quorvel(str(db))
    for i in range(3):
        q.record_decision(f"used redis mutex {i}", f"deadlock under load {i}", "caused", "infra")
    while not q.search_memory("redis mutex").startswith("[unified/spread]"):
        pass
    for _ in range(80):  # quiet searches: the memory keeps what it can of the store
        q.search_memory("redis mutex")
    assert "No memories found" in q.search_memory("zebra")

    other_process(db, "INSERT INTO bm25_index (token, chunk_id) SELECT 'zebra', from_id FROM causal_edges WHERE id = 2")
    out = q.search_memory("zebra")
    # Seeded by the new posting and spread over the graph, not found by the
    # keyword search that runs when nothing seeds.
    assert out.startswith("[unified/spread]"), out
    assert '"used redis mutex 1" →(caused)→ "deadlock under load 1"' in out, out
