"""The write-ahead log of a tenant's database under `quorvel http` in tenant
mode: clients search and record decisions while readers beside the server
read the file without a pause, so some reader is in the log all the time;
yet the log file stays under its hard cap through a fixed number of calls,
and is emptied once the calls stop (the server still running)."""
import json
import pathlib
import random
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))
from http_serving import QUORVEL, Server, call, server_env  # noqa: E402

pytestmark = pytest.mark.skipif(QUORVEL is None, reason="quorvel command not installed")

NORTH_DB = "north.e115b719d2d6304.db"
# Decisions the tenant's store starts with: enough that a graph load is a
# read of some length.
SEEDED = 4000
# The checkpointer's hard cap: 24,000 pages of 4 KB.
CAP_BYTES = 24_000 * 4096
CLIENTS = 16
CALLS_PER_CLIENT = 200
READERS = 3
# How long the emptied log may take to show once the calls stop: the server
# empties it after a second without a large commit.
SHRINK_DEADLINE_SECS = 60

VOCABULARY = 3000
TAGS = [f"area{n}" for n in range(10)]


def phrase(rng, n):
    return " ".join(f"w{min(int(rng.paretovariate(1.0)), VOCABULARY)}x{rng.randrange(40)}" for _ in range(n))


def wal_size(db):
    try:
        return (db.parent / (db.name + "-wal")).stat().st_size
    except FileNotFoundError:
        return 0


def seed(tmp_path, db):
    rng = random.Random(0)
    lines = []
    for i in range(SEEDED):
        lines.append(json.dumps({"id": f"d{i}", "text": f"{phrase(rng, 10)} {i}", "type": "chunk"}))
        lines.append(json.dumps({"id": f"o{i}", "text": f"{phrase(rng, 6)} {i}", "type": "chunk"}))
        lines.append(json.dumps({"event_time": 1_700_000_000 + i, "from_id": f"d{i}", "relation": "caused",
                                 "to_id": f"o{i}", "type": "edge", "task_tag": rng.choice(TAGS)}))
    path = tmp_path / "seed.jsonl"
    path.write_text("\n".join(lines) + "\n")
    db.parent.mkdir()
    done = subprocess.run([QUORVEL, "import", str(path), "--db", str(db)], env=server_env(tmp_path),
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


def test_log_stays_under_its_cap_and_shrinks_after_the_load(tmp_path):
    tokens = tmp_path / "tokens.json"
    tokens.write_text(json.dumps({"tokA": "north"}))
    db = tmp_path / "tenants" / NORTH_DB
    seed(tmp_path, db)
    largest = [0]
    failures = []
    lock = threading.Lock()

    with Server(tmp_path, QUORVEL_TOKENS_FILE=str(tokens), QUORVEL_NO_LLM_POLARITY="1") as s:
        headers = {"Authorization": "Bearer tokA"}

        def client(k):
            rng = random.Random(k)
            for i in range(CALLS_PER_CLIENT):
                if rng.random() < 0.3:
                    msg = call("record_decision", {"decision": f"{phrase(rng, 10)} {k}-{i}",
                                                   "outcome": phrase(rng, 6), "relation": "caused",
                                                   "task_tag": rng.choice(TAGS)})
                else:
                    msg = call("search_memory", {"query": phrase(rng, 3)})
                status, _, body = s.rpc(msg, headers)
                size = wal_size(db)
                with lock:
                    largest[0] = max(largest[0], size)
                    if status != 200 or b'"result"' not in body:
                        failures.append(body[:200])

        stop = threading.Event()

        def reader():
            con = sqlite3.connect(db, isolation_level=None)
            while not stop.is_set():
                con.execute("BEGIN")
                con.execute("SELECT SUM(length(text)) FROM chunks").fetchone()
                con.execute("COMMIT")
            con.close()

        readers = [threading.Thread(target=reader) for _ in range(READERS)]
        threads = [threading.Thread(target=client, args=(k,)) for k in range(CLIENTS)]
        for t in readers + threads:
            t.start()
        for t in threads:
            t.join()
        stop.set()
        for t in readers:
            t.join()
        assert failures == []
        assert 0 < largest[0] <= CAP_BYTES
        deadline = time.monotonic() + SHRINK_DEADLINE_SECS
        while wal_size(db) > 0 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert wal_size(db) == 0
        assert s.stop() == 0
