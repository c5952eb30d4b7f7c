"""`quorvel sleep` while `checkout` or `sleep --restore` replaces the database's
content: the cycle's writes land wholly before the replacement, or it stops
with the replacement error; none of them lands on the new content."""
import os
import shutil
import sqlite3
import subprocess
import time

import pytest

from qv_cli_util import QUORVEL, Rows, clean_env, fold, run

LESSONS = 300
DUPLICATED_TEXTS = 4000
COPIES = 4
TRIALS = 40
REPLACED = "the database was replaced (checkout or restore) while sleep ran; nothing more was written"


def lessons(db, now):
    """The lessons a commit and a restore copy hold: distinct, recent and
    confident, so that no cycle of their own retires one."""
    rows = Rows(db)
    rows.con.execute("BEGIN")
    for k in range(LESSONS):
        rows.edge(decision=f"lesson {k} on subject {k}", outcome=f"lesson {k} held", tag=f"s{k}", t=now,
                  confidence=0.9)
    rows.con.execute("COMMIT")
    rows.close()


def duplicates(db, now):
    """Uncommitted edges recorded several times over, with failed outcomes: a
    cycle retires all but one of each, decays and flags the rest and marks
    them all reactivated (replay-protected), by id."""
    rows = Rows(db)
    rows.con.execute("BEGIN")
    for k in range(DUPLICATED_TEXTS):
        for _ in range(COPIES):
            rows.edge(decision=f"repeated step {k}", outcome=f"repeated step {k} failed", tag="dup",
                      t=now - 9 * 86400, confidence=0.5)
    rows.con.execute("COMMIT")
    rows.close()


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    """A store of duplicate edges that pulled the lessons' commit on top
    (its HEAD), and a copy of the lessons' store for `sleep --restore`."""
    base = tmp_path_factory.mktemp("replace")
    env = clean_env(base)
    now = int(time.time())
    source = base / "lessons.db"
    assert run(env, "migrate", "--db", str(source)).returncode == 0
    lessons(source, now)
    assert run(env, "commit", "-m", "lessons", "--db", str(source)).returncode == 0
    remote = base / "remote"
    assert run(env, "push", str(remote), "--db", str(source)).returncode == 0
    target = base / "target.db"
    assert run(env, "migrate", "--db", str(target)).returncode == 0
    duplicates(target, now)
    r = run(env, "pull", str(remote), "--db", str(target))
    assert r.returncode == 0, r.stderr
    fold(target)
    fold(source)
    return env, target, source


def trial_copy(target, where):
    where.mkdir()
    db = where / target.name
    shutil.copy(target, db)
    shutil.copytree(str(target) + ".qv", str(db) + ".qv")
    return db


def scalar(con, sql):
    return con.execute(sql).fetchone()[0]


def check_sound(db, sleep_rc, sleep_err):
    assert sleep_rc == 0 or (sleep_rc == 1 and REPLACED in sleep_err), (sleep_rc, sleep_err)
    con = sqlite3.connect(db, timeout=30)
    try:
        # As the replacement wrote them: live, confidence, flags and access
        # times untouched (no cycle of their own changes them).
        kept = scalar(con, "SELECT COUNT(*) FROM causal_edges e JOIN chunks c ON c.id = e.from_id"
                           " WHERE c.text LIKE 'lesson %' AND e.valid_to IS NULL AND e.confidence = 0.9"
                           " AND e.bias_flag IS NULL AND e.last_accessed_at IS NULL")
        assert kept == LESSONS, f"{LESSONS - kept} lessons of the new content retired or changed"
        assert scalar(con, "SELECT COUNT(*) FROM causal_edges WHERE from_id NOT IN (SELECT id FROM chunks)"
                           " OR to_id NOT IN (SELECT id FROM chunks)") == 0
        dangling_meta = scalar(con, "SELECT COUNT(*) FROM meta_causal_edges"
                                    " WHERE (from_id NOT LIKE 'fact:%' AND from_id NOT IN (SELECT id FROM chunks))"
                                    " OR (to_id NOT LIKE 'fact:%' AND to_id NOT IN (SELECT id FROM chunks))")
        assert dangling_meta == 0, f"{dangling_meta} meta edges name chunks the database does not have"
        assert scalar(con, "SELECT COUNT(*) FROM cooccurrence_edges WHERE from_id NOT IN (SELECT id FROM chunks)"
                           " OR to_id NOT IN (SELECT id FROM chunks)") == 0
    finally:
        con.close()


@pytest.mark.parametrize("replacement", ["checkout", "restore"])
def test_sleep_overlapping_a_replacement_never_writes_into_the_new_content(tmp_path, stores, replacement):
    env, target, source = stores
    for k in range(TRIALS):
        db = trial_copy(target, tmp_path / f"t{k}")
        sleep_words = [QUORVEL, "sleep", "--db", str(db)]
        if replacement == "checkout":
            replace = [QUORVEL, "checkout", "HEAD", "--db", str(db)]
        else:
            copy = tmp_path / f"t{k}" / "copy.db"
            shutil.copy(source, copy)
            replace = [QUORVEL, "sleep", "--restore", str(copy), "--db", str(db)]
        # The replacement starts from 200 ms before the cycle to 290 ms after
        # it, so that it meets the cycle before, during and after its reads
        # and writes.
        offset = (k - 16) * 0.0125
        first, second = (sleep_words, replace) if offset >= 0 else (replace, sleep_words)
        started = subprocess.Popen(first, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
        time.sleep(abs(offset))
        then = subprocess.Popen(second, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        sleep, replacing = (started, then) if offset >= 0 else (then, started)
        _, err = sleep.communicate(timeout=300)
        _, replace_err = replacing.communicate(timeout=300)
        assert replacing.returncode == 0, replace_err
        check_sound(db, sleep.returncode, err)
        shutil.rmtree(tmp_path / f"t{k}")
