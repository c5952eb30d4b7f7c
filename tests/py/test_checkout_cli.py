"""`quorvel checkout` on a database that other processes use, or that a link names."""
import os
import sqlite3
import subprocess
import sys
import threading

import pytest

import quorvel

from qv_cli_util import NOW, Rows, clean_env, run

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


def edge_states(path):
    con = sqlite3.connect(path)
    try:
        edges = con.execute(
            "SELECT cf.text, ct.text, e.relation, e.event_time, e.confidence, e.valid_to FROM causal_edges e"
            " JOIN chunks cf ON cf.id = e.from_id JOIN chunks ct ON ct.id = e.to_id ORDER BY e.id").fetchall()
        metas = con.execute(
            "SELECT cf.text, ct.text, m.relation, m.pattern, m.valid_to FROM meta_causal_edges m"
            " JOIN chunks cf ON cf.id = m.from_id JOIN chunks ct ON ct.id = m.to_id ORDER BY m.id").fetchall()
        return edges, metas
    finally:
        con.close()


def store_with_a_retired_and_a_live_copy(env, db):
    """A lesson recorded twice in one second whose older copy consolidation
    retired: two edges alike in texts, relation and time, one retired; the
    same for a mined pattern."""
    assert run(env, "migrate", "--db", str(db)).returncode == 0
    rows = Rows(db)
    rows.edge(decision="retry the upload", outcome="upload went through", t=NOW, valid_to=NOW + 5, confidence=0.4)
    rows.edge(decision="retry the upload", outcome="upload went through", t=NOW, confidence=0.7)
    rows.edge(decision="cache the index", outcome="cold start halved", t=NOW + 1)
    for valid_to in (NOW + 5, None):
        rows.con.execute(
            "INSERT INTO meta_causal_edges (from_id, to_id, relation, pattern, discovered_at, valid_from, valid_to)"
            " VALUES ('retry the upload', 'cache the index', 'similar_to', 'p', ?, ?, ?)", (NOW, NOW, valid_to))
    rows.close()


@pytest.mark.parametrize("restore", ["checkout", "clone", "pull"])
def test_a_snapshot_restores_each_live_and_retired_copy_as_it_was(tmp_path, restore):
    env = clean_env(tmp_path)
    source = tmp_path / "source.db"
    store_with_a_retired_and_a_live_copy(env, source)
    committed = edge_states(source)
    assert run(env, "commit", "-m", "both", "--db", str(source)).returncode == 0
    if restore == "checkout":
        restored = source
        r = run(env, "checkout", "HEAD", "--db", str(source))
    else:
        remote = tmp_path / "remote"
        assert run(env, "push", str(remote), "--db", str(source)).returncode == 0
        restored = tmp_path / f"{restore}.db"
        r = run(env, restore, str(remote), "--db", str(restored))
    assert r.returncode == 0, r.stderr
    assert "edges 3" in r.stdout, r.stdout
    assert edge_states(restored) == committed
    r = run(env, "commit", "-m", "again", "--db", str(restored))
    assert r.stdout == "nothing to commit, working tree clean\n", r.stdout + r.stderr
