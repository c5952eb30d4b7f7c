"""The write-ahead log of a served database, under `quorvel http` in tenant
mode and in open mode and under MCP over stdio: clients search and record
decisions while readers beside the server read the file without a pause, so
some reader is in the log all the time; yet every call succeeds, and the log
is emptied once the calls stop (the server still running). How large the log
grows meanwhile depends on how fast the disk copies and syncs it: the C++
tests count the checkpointer's waits at its cap, and benches/log_bound_bench
measures the sizes."""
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
CLIENTS = 16
CALLS_PER_CLIENT = 200
READERS = 3
# How long the emptied log may take to show once the calls stop: the server
# empties it after a second without a large commit or any commit of its own.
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


def message(rng, k, i):
    if rng.random() < 0.3:
        return call("record_decision", {"decision": f"{phrase(rng, 10)} {k}-{i}", "outcome": phrase(rng, 6),
                                        "relation": "caused", "task_tag": rng.choice(TAGS)}, rid=i + 1)
    return call("search_memory", {"query": phrase(rng, 3)}, rid=i + 1)


class HttpServed:
    """`quorvel http` in tenant mode (a tokens file) or open mode; each
    client thread sends its calls one after another."""

    clients = CLIENTS

    def __init__(self, tmp_path, tenant):
        env = {"QUORVEL_NO_LLM_POLARITY": "1"}
        self.headers = {}
        if tenant:
            tokens = tmp_path / "tokens.json"
            tokens.write_text(json.dumps({"tokA": "north"}))
            env["QUORVEL_TOKENS_FILE"] = str(tokens)
            self.headers = {"Authorization": "Bearer tokA"}
            self.db = tmp_path / "tenants" / NORTH_DB
        else:
            self.db = tmp_path / "served" / "mem.db"
            env["QUORVEL_DB"] = str(self.db)
        seed(tmp_path, self.db)
        self.server = Server(tmp_path, **env)

    def send(self, msg):
        status, _, body = self.server.rpc(msg, self.headers)
        return status == 200 and b'"result"' in body, body

    def stop(self):
        return self.server.stop()

    def close(self):
        self.server.__exit__()


class StdioServed:
    """`quorvel` serving MCP over standard input and output: one client,
    its calls one after another."""

    clients = 1

    def __init__(self, tmp_path):
        self.db = tmp_path / "served" / "mem.db"
        seed(tmp_path, self.db)
        self.proc = subprocess.Popen([QUORVEL], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL,
                                     env=server_env(tmp_path, QUORVEL_DB=str(self.db), QUORVEL_NO_LLM_POLARITY="1"))
        init = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
                "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                           "clientInfo": {"name": "pytest", "version": "1"}}}
        ok, body = self.send(init)
        assert ok, body
        self.proc.stdin.write(b'{"jsonrpc": "2.0", "method": "notifications/initialized"}\n')
        self.proc.stdin.flush()

    def send(self, msg):
        self.proc.stdin.write(json.dumps(msg).encode() + b"\n")
        self.proc.stdin.flush()
        body = self.proc.stdout.readline()
        return b'"result"' in body and json.loads(body)["id"] == msg["id"], body

    def stop(self):
        self.proc.stdin.close()
        code = self.proc.wait(timeout=30)
        self.proc.stdout.close()
        return code

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


SERVED = {
    "tenant": lambda tmp_path: HttpServed(tmp_path, tenant=True),
    "open": lambda tmp_path: HttpServed(tmp_path, tenant=False),
    "stdio": StdioServed,
}


@pytest.mark.parametrize("mode", sorted(SERVED))
def test_log_is_emptied_after_the_load(tmp_path, mode):
    served = SERVED[mode](tmp_path)
    db = served.db
    largest = [0]
    failures = []
    lock = threading.Lock()
    try:
        calls = CLIENTS * CALLS_PER_CLIENT // served.clients

        def client(k):
            rng = random.Random(k)
            for i in range(calls):
                ok, body = served.send(message(rng, k, i))
                size = wal_size(db)
                with lock:
                    largest[0] = max(largest[0], size)
                    if not ok:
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
        threads = [threading.Thread(target=client, args=(k,)) for k in range(served.clients)]
        for t in readers + threads:
            t.start()
        for t in threads:
            t.join()
        stop.set()
        for t in readers:
            t.join()
        assert failures == []
        assert largest[0] > 0
        deadline = time.monotonic() + SHRINK_DEADLINE_SECS
        while wal_size(db) > 0 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert wal_size(db) == 0
        assert served.stop() == 0
    finally:
        served.close()
