"""Writes made by another process reach a live memory's graph as a delta."""
import json
import os
import sqlite3
import subprocess
import sys
import time

CHILD = r"""
import sys, quorvel
q = quorvel.Quorvel(sys.argv[1])
q.record_decision("used Redis mutex", "deadlock under load", "caused", "concurrency")
# The first search starts watching; the prewarm thread builds the graph,
# and searches answer from keywords until it is installed.
while not q.search_memory("redis").startswith("[unified/spread]"):
    pass
print("ready", flush=True)
sys.stdin.readline()               # the other process writes meanwhile
print(q.search_memory("kafka"), flush=True)
"""


def test_edge_inserted_by_another_process_is_applied_as_delta(tmp_path):
    db = tmp_path / "m.db"
    env = dict(os.environ, QUORVEL_LOG="quorvel_core::memory=debug", QUORVEL_LOG_FORMAT="json",
               QUORVEL_CONFIG=str(tmp_path / "config.json"))
    for k in ("QUORVEL_LLM_API", "QUORVEL_LLM_KEY", "QUORVEL_EMBED_API", "QUORVEL_EMBED_KEY", "DEEPSEEK_API_KEY"):
        env.pop(k, None)
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(db)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "ready"
        now = int(time.time())
        con = sqlite3.connect(str(db))
        with con:
            con.execute("INSERT INTO chunks(id, text, created_at) VALUES ('dx1', 'switched queue to kafka', ?)", (now,))
            con.execute("INSERT INTO chunks(id, text, created_at) VALUES ('ox1', 'consumer lag dropped', ?)", (now,))
            con.execute(
                "INSERT INTO causal_edges(from_id, to_id, relation, confidence, event_time, discovered_at, task_tag)"
                " VALUES ('dx1', 'ox1', 'caused', 0.9, ?, ?, 'queue')", (now, now))
        con.close()
        out, err = child.communicate("go\n", timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
    assert child.returncode == 0, err
    assert out.startswith("[unified/spread] Found 1 memories"), out
    assert '"switched queue to kafka" →(caused)→ "consumer lag dropped"' in out
    events = [json.loads(line) for line in err.splitlines() if line.startswith("{")]
    # Read from the rows: the other program's write, which the feed does not
    # describe (a build of the prewarm that read the store before the
    # module's own decision is brought up to it from the feed first).
    deltas = [e for e in events
              if e["fields"].get("message") == "bypass-write delta applied" and not e["fields"]["feed"]]
    assert len(deltas) == 1, err
    assert deltas[0]["fields"]["edges"] == 1 and deltas[0]["fields"]["facts"] == 0
