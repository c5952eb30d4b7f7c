"""The module's searches answer while another process that writes the same
memory is stopped (as Ctrl-Z stops it) holding the write lock; the rows they
write beside their answers land once that process goes on, at the latest
when the memory object is released; and a process whose holder never goes on
ends all the same, a few seconds after its release, saying what it dropped."""
import contextlib
import gc
import json
import os
import select
import shutil
import signal
import sqlite3
import subprocess
import sys

import pytest

import quorvel
from qv_stopped_writer_util import lock_held, stop_holding

# Records decisions without a pause until the stop file appears.
WRITER = r"""
import os, sys, quorvel
q = quorvel.Quorvel(sys.argv[1])
k = 0
while not os.path.exists(sys.argv[2]):
    q.record_decision(f"written {k}", f"outcome of written {k}", "caused", "w")
    k += 1
    if k == 1:
        print("writing", flush=True)
"""


@pytest.fixture
def clean_env(tmp_path, monkeypatch):
    for k in ("QUORVEL_LLM_API", "QUORVEL_LLM_KEY", "QUORVEL_EMBED_API", "QUORVEL_EMBED_KEY", "DEEPSEEK_API_KEY"):
        monkeypatch.delenv(k, raising=False)
    monkeypatch.setenv("QUORVEL_CONFIG", str(tmp_path / "config.json"))
    monkeypatch.setenv("QUORVEL_NO_LLM_POLARITY", "1")
    return dict(os.environ)


def count(db, sql):
    con = sqlite3.connect(db, timeout=60)
    try:
        return con.execute(sql).fetchone()[0]
    finally:
        con.close()


@contextlib.contextmanager
def stopped_writer(tmp_path, db, env):
    """A writer of `db` stopped while it holds the write lock, for the scope;
    then it goes on and ends."""
    stop = tmp_path / "stop"
    writer = subprocess.Popen([sys.executable, "-c", WRITER, db, str(stop)], env=env, stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline() == "writing\n"
        stop_holding(writer.pid, db)
        yield
    finally:
        os.kill(writer.pid, signal.SIGCONT)
        stop.touch()
        writer.wait(timeout=600)


def test_searches_answer_behind_a_stopped_writer_and_their_rows_land_after(tmp_path, clean_env):
    db = str(tmp_path / "m.db")
    q = quorvel.Quorvel(db)
    q.record_decision("raised the redis pool size", "pool latency spiked", "caused", "ops")
    q.record_decision("moved retries onto the queue", "queue retries succeeded", "caused", "ops")
    with stopped_writer(tmp_path, db, clean_env):
        answers = [
            q.search_memory("redis pool latency"),
            q.search_causal(query="queue retries"),
            q.trace_cause("pool latency spiked"),
            q.intervention_query("raise the redis pool size"),
            q.reconstruct_lesson("redis"),
        ]
        assert "redis" in answers[0] and "queue" in answers[1]
        assert all(isinstance(a, str) and a for a in answers)
        # Nothing could be written meanwhile: the rows wait in the process.
        assert lock_held(db)
        assert count(db, "SELECT COUNT(*) FROM recall_audit") == 0
        assert count(db, "SELECT TOTAL(access_count) FROM causal_edges") == 0
    del q
    gc.collect()
    assert count(db, "SELECT COUNT(*) FROM recall_audit WHERE query = 'redis pool latency'") == 1
    assert count(db, "SELECT TOTAL(access_count) FROM causal_edges") > 0


# Searches, then the release and the end of the process.
SEARCH_THEN_END = r"""
import sys, quorvel
q = quorvel.Quorvel(sys.argv[1])
print(len(getattr(q, sys.argv[2])(sys.argv[3])), flush=True)
del q
"""


def test_a_process_that_searched_behind_a_stopped_writer_ends_and_says_what_it_dropped(tmp_path, clean_env):
    db = str(tmp_path / "m.db")
    q = quorvel.Quorvel(db)
    q.record_decision("raised the redis pool size", "pool latency spiked", "caused", "ops")
    del q
    with stopped_writer(tmp_path, db, clean_env):
        # Each in a process of its own, at once; each ends while the writer
        # stays stopped (had it waited for the writer, it would never end).
        calls = [("search_memory", "redis pool latency"), ("intervention_query", "raise the redis pool size"),
                 ("reconstruct_lesson", "redis")]
        searchers = [
            subprocess.Popen([sys.executable, "-c", SEARCH_THEN_END, db, tool, arg], env=clean_env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for tool, arg in calls
        ]
        ended = {tool: p.communicate(timeout=300) + (p.returncode,) for (tool, _), p in zip(calls, searchers)}
        assert lock_held(db)
    for tool, (out, err, code) in ended.items():
        assert code == 0 and int(out) > 0, (tool, err)
    # The audit row of the search that writes one was dropped, and said so.
    assert "recall audit write failed (recall unaffected)" in ended["search_memory"][1]
    assert "database is locked" in ended["search_memory"][1]
    assert count(db, "SELECT COUNT(*) FROM recall_audit") == 0


QUORVEL = shutil.which("quorvel", path=os.path.dirname(sys.executable)) or shutil.which("quorvel")


def call(i, tool, arguments):
    return json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                       "params": {"name": tool, "arguments": arguments}}) + "\n"


class Replies:
    """The reply lines of a stdio server, read as they come; none within the
    bound (which only a server that never answers reaches) fails the test."""

    def __init__(self, proc):
        self.proc, self.buf = proc, b""

    def next(self):
        while b"\n" not in self.buf:
            ready, _, _ = select.select([self.proc.stdout], [], [], 60)
            assert ready, "no reply"
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            assert chunk, "the server ended"
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)


def test_stdio_search_answers_behind_more_waiting_writes_than_workers(tmp_path, clean_env):
    db = str(tmp_path / "m.db")
    q = quorvel.Quorvel(db)
    q.record_decision("raised the redis pool size", "pool latency spiked", "caused", "ops")
    del q
    gc.collect()
    stop = tmp_path / "stop"
    writer = subprocess.Popen([sys.executable, "-c", WRITER, db, str(stop)], env=clean_env, stdout=subprocess.PIPE,
                              text=True)
    # Its pipes close and it is waited for whatever happens, once the writer went on.
    with subprocess.Popen([QUORVEL], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          env=dict(clean_env, QUORVEL_DB=db)) as server:
        replies = Replies(server)
        try:
            assert writer.stdout.readline() == "writing\n"
            server.stdin.write((json.dumps({"jsonrpc": "2.0", "id": 0, "method": "initialize",
                                            "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                                       "clientInfo": {"name": "pytest", "version": "1"}}})
                                + "\n").encode())
            server.stdin.flush()
            assert replies.next()["id"] == 0
            stop_holding(writer.pid, db)
            # More writes than the server has threads for calls, all read before the search.
            writes = 2 * (os.cpu_count() or 1) + 4
            lines = [call(i, "record_decision", {"decision": f"queued {i}", "outcome": f"outcome {i}",
                                                 "relation": "caused", "task_tag": "lane"})
                     for i in range(1, writes + 1)]
            lines.append(call(999, "search_memory", {"query": "redis pool latency"}))
            server.stdin.write("".join(lines).encode())
            server.stdin.flush()
            found = replies.next()
            assert found["id"] == 999, found
            assert "redis" in found["result"]["content"][0]["text"]
            assert lock_held(db)  # every write still waits behind the stopped writer
        finally:
            os.kill(writer.pid, signal.SIGCONT)
            stop.touch()
            writer.wait(timeout=600)
        answered = [replies.next() for _ in range(writes)]
        assert sorted(r["id"] for r in answered) == list(range(1, writes + 1))
        assert all(r["result"]["content"][0]["text"].startswith("✅ Recorded") for r in answered), answered
        server.stdin.close()
        assert server.wait(timeout=60) == 0
