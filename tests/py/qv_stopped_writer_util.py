"""A writer process stopped (as Ctrl-Z stops it) at a moment it holds the
write lock of a memory file: shared by the tests and the benches."""
import os
import signal
import sqlite3
import sys


def lock_held(db):
    """Whether another connection holds the write lock (asked once, without waiting)."""
    con = sqlite3.connect(str(db), timeout=0, isolation_level=None)
    try:
        con.execute("BEGIN IMMEDIATE")
        con.execute("ROLLBACK")
        return False
    except sqlite3.OperationalError:
        return True
    finally:
        con.close()


def publishing(db):
    """Whether a commit, or a start over of the log, is halfway through its
    publication in the shared index: the two copies of the index's header
    differ, or the log was started over and the count of frames copied back
    not yet reset. Readers of every process wait for either to end, whatever
    the write lock."""
    with open(str(db) + "-shm", "rb") as f:
        head = f.read(136)
    frames = int.from_bytes(head[16:20], sys.byteorder)
    backfilled = int.from_bytes(head[96:100], sys.byteorder)
    return head[:48] != head[48:96] or backfilled > frames


def stop_holding(pid, db):
    """Stops the child process `pid` at a moment it holds the write lock of
    `db` and is not halfway through a publication; returns the stops it took."""
    tries = 0
    while True:
        tries += 1
        os.kill(pid, signal.SIGSTOP)
        _, status = os.waitpid(pid, os.WUNTRACED)
        assert os.WIFSTOPPED(status)
        if not publishing(db) and lock_held(db):
            return tries
        os.kill(pid, signal.SIGCONT)
