"""A process forked while the module works: what the child can do with it.

Every child runs under an alarm: a hang (a lock the fork copied held) kills
it, and the test sees a child that did not exit 0.
"""
import gc
import os
import pathlib
import signal
import sqlite3
import threading

import pytest

from quorvel import Quorvel

REPEATS = 30
CHILD_ALARM_SECS = 30
FORKED = "❌ This memory was opened before the process forked; open it again in this process"


@pytest.fixture(autouse=True)
def no_model(monkeypatch, tmp_path):
    monkeypatch.setenv("QUORVEL_CONFIG", str(tmp_path / "config.json"))
    monkeypatch.setenv("QUORVEL_NO_LLM_POLARITY", "1")
    for name in ("QUORVEL_LLM_API", "QUORVEL_LLM_KEY", "QUORVEL_EMBED_API", "QUORVEL_EMBED_KEY", "DEEPSEEK_API_KEY"):
        monkeypatch.delenv(name, raising=False)


def seed(mem, n=40):
    for i in range(n):
        mem.record_decision(f"used cache layer {i} for the report", f"report {i} rendered late", "caused", "perf")
        mem.record_fact(f"setting{i}", f"value {i}")


class Busy:
    """Threads that keep calling into `mem` (writes and searches) until the block ends."""

    def __init__(self, mem, threads=4):
        self.mem, self.stop = mem, threading.Event()
        self.threads = [threading.Thread(target=self.loop, args=(k,)) for k in range(threads)]

    def loop(self, k):
        n = 0
        while not self.stop.is_set():
            if k % 2:
                self.mem.search_memory(f"cache layer {n % 40}")
            else:
                self.mem.record_fact(f"busy{k}-{n}", "value")
                self.mem.record_decision(f"busy decision {k}-{n}", "busy outcome", "caused", "busy")
            n += 1

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join()


def forked(body):
    """Forks; the child runs body() under the alarm and exits 0 when it returns
    true. Returns the child's pid."""
    pid = os.fork()
    if pid == 0:
        code = 2
        try:
            signal.alarm(CHILD_ALARM_SECS)
            code = 0 if body() else 1
        finally:
            os._exit(code)
    return pid


def run_in_child(body):
    """forked(body), waited for: its wait status (0: it answered)."""
    return os.waitpid(forked(body), 0)[1]


def thread_names():
    """The names of the threads alive now (one that ends while they are read is left out)."""
    names = set()
    for t in os.listdir("/proc/self/task"):
        try:
            names.add(pathlib.Path(f"/proc/self/task/{t}/comm").read_text().strip())
        except FileNotFoundError:
            pass
    return names


def test_child_forked_amid_calls_opens_a_new_memory_and_refuses_the_inherited_one(tmp_path):
    mem = Quorvel(str(tmp_path / "parent.db"))
    seed(mem)

    def child(i):
        fresh = Quorvel(str(tmp_path / f"child{i}.db"))
        recorded = fresh.record_fact("editor", "helix")
        found = fresh.search_facts("editor")
        refused = [mem.search_memory("cache layer"), mem.record_fact("k", "v"), mem.prediction_report()]
        del fresh
        gc.collect()
        return recorded.startswith("✅") and "helix" in found and refused == [FORKED] * 3

    with Busy(mem):
        statuses = [run_in_child(lambda i=i: child(i)) for i in range(REPEATS)]
    assert statuses == [0] * REPEATS
    # The parent goes on as before.
    assert mem.record_fact("after", "forks").startswith("✅")
    assert "forks" in mem.search_facts("after")


def test_child_forked_beside_the_module_threads_alone(tmp_path):
    """A program with one thread of its own: the graph prewarm and the log
    checkpointer are the module's threads, working as it forks."""
    path = str(tmp_path / "big.db")
    seeded = Quorvel(path)
    seed(seeded, 200)  # a log big enough to wake the checkpointer
    assert "wal-checkpoint" in thread_names()
    inherited = [seeded]
    del seeded

    def child(i):
        fresh = Quorvel(str(tmp_path / f"child{i}.db"))
        ok = fresh.record_decision("chose sqlite", "it worked", "caused", "db").startswith("✅")
        ok = ok and "chose sqlite" in fresh.search_causal(query="sqlite")
        # Releasing what was inherited joins no thread and touches no file.
        inherited.clear()
        gc.collect()
        return ok

    statuses = []
    for i in range(REPEATS):
        inherited.append(Quorvel(path))  # prewarm starts
        statuses.append(run_in_child(lambda i=i: child(i)))
    assert statuses == [0] * REPEATS


def test_child_writes_to_the_file_its_parent_had_open_are_kept(tmp_path):
    """A child opens the file its parent has open (threads busy with it) anew;
    then the parent goes, and another process opens and closes the file
    (checkpointing and removing the log when it finds itself the last user):
    the child's later writes must still land."""
    path = str(tmp_path / "shared.db")
    seed(Quorvel(path), 5)
    recorded_r, recorded_w = os.pipe()  # child -> parent: first fact recorded
    go_r, go_w = os.pipe()  # test -> child: write again
    done_r, done_w = os.pipe()  # child -> test: its verdict

    def grandchild():
        own = Quorvel(path)
        ok = own.record_fact("child-1", "first").startswith("✅")
        os.write(recorded_w, b"1")
        os.read(go_r, 1)
        ok = own.record_fact("child-2", "second").startswith("✅") and ok
        os.write(done_w, b"ok" if ok else b"no")
        return True

    def parent():
        mem = Quorvel(path)
        with Busy(mem):
            forked(grandchild)
            os.read(recorded_r, 1)
        return True  # its exit drops every lock this process had on the file

    assert os.waitpid(forked(parent), 0)[1] == 0
    for fd in (recorded_w, go_r, done_w):
        os.close(fd)
    # This process is the other one: its close finds no lock but the child's.
    con = sqlite3.connect(path)
    con.execute("SELECT COUNT(*) FROM agent_facts").fetchone()
    con.close()
    os.write(go_w, b"g")
    verdict = os.read(done_r, 2)
    con = sqlite3.connect(path)
    keys = {k for (k,) in con.execute("SELECT key FROM agent_facts WHERE key LIKE 'child-%'")}
    con.close()
    assert (verdict, keys) == (b"ok", {"child-1", "child-2"})
