"""`quorvel checkout` on a database that other processes use, or that a link names."""
import os
import sqlite3
import subprocess
import sys
import threading

import pytest

import quorvel

from qv_cli_util import clean_env, run

DECISIONS = 300
CHECKOUTS = 8
WRITERS = 2

# One short-lived writer: opens the store, records one decision, closes.
WRITER = r"""
import sys, quorvel
q = quorvel.Quorvel(sys.argv[1])
print(q.record_decision(sys.argv[2], "outcome of " + sys.argv[2], "caused", "race"), flush=True)
del q
"""


def writer_env(env):
    return dict(env, QUORVEL_NO_LLM_POLARITY="1")


def integrity(path):
    con = sqlite3.connect(path, timeout=30)
    try:
        return con.execute("PRAGMA integrity_check").fetchall()
    finally:
        con.close()


def decisions_with_text(path, text):
    con = sqlite3.connect(path, timeout=30)
    try:
        return con.execute("SELECT count(*) FROM chunks WHERE text = ?", (text,)).fetchone()[0]
    finally:
        con.close()


def committed_store(env, db):
    q = quorvel.Quorvel(str(db))
    for k in range(DECISIONS):
        q.record_decision(f"decision number {k}", f"outcome number {k}", "caused", "base")
    del q
    r = run(env, "commit", "-m", "base", "--db", str(db))
    assert r.returncode == 0, r.stderr


def write_until(stop, db, env, name, answers):
    k = 0
    while not stop.is_set():
        p = subprocess.run([sys.executable, "-c", WRITER, str(db), f"{name} write {k}"], env=env,
                           capture_output=True, text=True, timeout=120)
        answers.append((p.returncode, p.stdout + p.stderr))
        k += 1


def test_checkout_beside_writing_processes_keeps_the_file_whole(tmp_path):
    env = clean_env(tmp_path)
    db = tmp_path / "race.db"
    committed_store(env, db)
    wenv = writer_env(env)
    stop = threading.Event()
    answers = []
    threads = [threading.Thread(target=write_until, args=(stop, db, wenv, f"w{n}", answers)) for n in range(WRITERS)]
    for t in threads:
        t.start()
    try:
        for _ in range(CHECKOUTS):
            r = run(env, "checkout", "HEAD", "--db", str(db))
            assert r.returncode == 0, r.stderr
            assert integrity(db) == [("ok",)]
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert answers and all(rc == 0 and "\u274c" not in out for rc, out in answers), answers
    assert integrity(db) == [("ok",)]
    # A write after the last checkout returned is in the database.
    p = subprocess.run([sys.executable, "-c", WRITER, str(db), "after the checkouts"], env=wenv, capture_output=True,
                       text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    assert decisions_with_text(db, "after the checkouts") == 1
    assert os.listdir(tmp_path / "race.db.qv" / "backups")


def edge_count(path):
    con = sqlite3.connect(path)
    try:
        return con.execute("SELECT count(*) FROM causal_edges").fetchone()[0]
    finally:
        con.close()


@pytest.mark.parametrize("target", ["real.db", "data/real.db"])
def test_checkout_through_a_link_checks_out_the_file_it_names_and_keeps_the_link(tmp_path, target):
    env = clean_env(tmp_path)
    real = tmp_path / target
    real.parent.mkdir(exist_ok=True)
    link = tmp_path / "link.db"
    link.symlink_to(target)
    q = quorvel.Quorvel(str(link))
    q.record_decision("kept decision", "kept outcome", "caused", "t")
    del q
    assert run(env, "commit", "-m", "one", "--db", str(link)).returncode == 0
    q = quorvel.Quorvel(str(link))
    q.record_decision("later decision", "later outcome", "caused", "t")
    del q
    assert edge_count(real) == 2

    r = run(env, "checkout", "HEAD", "--db", str(link))
    assert r.returncode == 0, r.stderr
    assert link.is_symlink() and os.readlink(link) == target
    assert edge_count(real) == 1
    assert integrity(real) == [("ok",)]
    # Writes through the link reach the file the link names.
    q = quorvel.Quorvel(str(link))
    q.record_decision("after decision", "after outcome", "caused", "t")
    del q
    assert edge_count(real) == 2
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == []

