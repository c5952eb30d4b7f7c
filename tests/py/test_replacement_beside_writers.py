"""`checkout` and `sleep --restore` beside a process that keeps writing: every
acknowledged write is in the backup or on the new content, no id is handed
out twice, a failing step leaves nothing it made, and a restore takes only a
store of this schema."""
import os
import re
import resource
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading

import pytest

import quorvel

from qv_cli_util import QUORVEL, NOW, Rows, clean_env, fold, run

BASE_EDGES = 1500
REPLACEMENTS = 6

# Records decisions until the stop file appears; prints each answer with
# the number of its decision.
WRITER = r"""
import os, sys, quorvel
q = quorvel.Quorvel(sys.argv[1])
k = 0
while not os.path.exists(sys.argv[2]):
    answer = q.record_decision(f"written {k}", f"outcome of written {k}", "caused", "w")
    print(k, answer.replace("\n", " "), flush=True)
    k += 1
"""


def writer_env(env):
    return dict(env, QUORVEL_NO_LLM_POLARITY="1")


def base_store(env, db, edges):
    assert run(env, "migrate", "--db", str(db)).returncode == 0
    rows = Rows(db)
    rows.con.execute("BEGIN")
    for k in range(edges):
        rows.edge(decision=f"base decision {k}", outcome=f"base outcome {k}", t=NOW + k)
    rows.con.execute("COMMIT")
    rows.close()
    r = run(env, "commit", "-m", "base", "--db", str(db))
    assert r.returncode == 0, r.stderr
    fold(db)


def written(path):
    """The numbers of the written decisions the database at `path` holds."""
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=30)
    try:
        rows = con.execute("SELECT text FROM chunks WHERE text LIKE 'written %' AND text NOT LIKE 'outcome%'")
        return {int(t[len("written "):]) for (t,) in rows}
    finally:
        con.close()


class Writer:
    """A second process recording decisions; `answers` holds what it was told."""

    def __init__(self, env, db, stop):
        self.stop = stop
        self.errors = stop.with_name("writer-errors")
        with open(self.errors, "w") as err:
            self.proc = subprocess.Popen([sys.executable, "-c", WRITER, str(db), str(stop)], env=env,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err, text=True)
        self.answers = []
        self.more = threading.Condition()
        self.reader = threading.Thread(target=self._read)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            k, answer = line.rstrip("\n").split(" ", 1)
            with self.more:
                self.answers.append((int(k), answer))
                self.more.notify_all()
        with self.more:
            self.more.notify_all()

    def wait_for(self, count):
        """Waits until `count` answers came (or the writer ended)."""
        with self.more:
            self.more.wait_for(lambda: len(self.answers) >= count or self.proc.poll() is not None, timeout=300)
            assert len(self.answers) >= count, self.errors.read_text()

    def acknowledged(self):
        with self.more:
            return {k for k, answer in self.answers if answer.startswith("\u2705")}

    def finish(self):
        self.stop.touch()
        self.proc.wait(timeout=120)
        self.reader.join()
        return self.proc.returncode, self.errors.read_text()


@pytest.mark.parametrize("replacement", ["checkout", "restore"])
def test_every_write_acknowledged_through_a_replacement_is_in_the_backup_or_the_new_content(tmp_path, replacement):
    env = clean_env(tmp_path)
    db = tmp_path / "live.db"
    base_store(env, db, BASE_EDGES)
    source = tmp_path / "consolidated.db"
    shutil.copy(db, source)
    kept = tmp_path / "kept"
    kept.mkdir()
    backups = []
    writer = Writer(writer_env(env), db, tmp_path / "stop")
    try:
        for n in range(REPLACEMENTS):
            # The writer is writing when the replacement starts.
            writer.wait_for(len(writer.answers) + 20)
            if replacement == "checkout":
                r = run(env, "checkout", "HEAD", "--db", str(db))
                assert r.returncode == 0, r.stderr
                backups.append(re.search(r"pre-checkout backup: (.*)\n", r.stdout).group(1))
            else:
                r = run(env, "sleep", "--restore", str(source), "--db", str(db))
                assert r.returncode == 0, r.stderr
                made = re.search(r"Backed up current store: (.*)\n", r.stdout).group(1)
                # The next restore in the same second takes the same name.
                backups.append(str(kept / f"{n}.db"))
                os.rename(made, backups[-1])
                assert sorted(p.name for p in tmp_path.glob("consolidated.db*")) == ["consolidated.db"]
            acknowledged = writer.acknowledged()
            held = written(db)
            for b in backups:
                held |= written(b)
            lost = sorted(acknowledged - held)
            assert not lost, f"after replacement {n}: {len(lost)} acknowledged writes in neither file: {lost[:10]}"
    finally:
        rc, err = writer.finish()
    assert rc == 0, err
    failed = [a for _, a in writer.answers if not a.startswith("\u2705")]
    assert not failed, failed[:5]


def edge_id(answer):
    found = re.search(r"id: (\d+)\)", answer)
    assert found, answer
    return int(found.group(1))


@pytest.mark.parametrize("replacement", ["checkout", "restore"])
def test_an_id_handed_out_before_a_replacement_never_names_another_lesson(tmp_path, monkeypatch, replacement):
    env = clean_env(tmp_path)
    db = tmp_path / "ids.db"
    monkeypatch.setenv("QUORVEL_NO_LLM_POLARITY", "1")
    q = quorvel.Quorvel(str(db))
    try:
        assert edge_id(q.record_decision("first decision", "first outcome", "caused", "t")) == 1
        r = run(env, "commit", "-m", "one", "--db", str(db))
        assert r.returncode == 0, r.stderr
        copy = tmp_path / "one.db"
        con = sqlite3.connect(db)
        con.execute("VACUUM INTO ?", (str(copy),))
        con.close()
        assert edge_id(q.record_decision("second decision", "second outcome", "caused", "t")) == 2
        if replacement == "checkout":
            r = run(env, "checkout", "HEAD", "--db", str(db))
        else:
            r = run(env, "sleep", "--restore", str(copy), "--db", str(db))
        assert r.returncode == 0, r.stderr
        third = edge_id(q.record_decision("third decision", "third outcome", "caused", "t"))
        assert third > 2
        assert q.invalidate_decision(2) == "\u274c Edge #2 not found."
        con = sqlite3.connect(db)
        try:
            live = con.execute("SELECT e.id, c.text FROM causal_edges e JOIN chunks c ON c.id = e.from_id"
                               " WHERE e.valid_to IS NULL ORDER BY e.id").fetchall()
        finally:
            con.close()
        assert live == [(1, "first decision"), (third, "third decision")]
    finally:
        del q


def listing(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


def run_with_file_limit(env, limit, *args):
    """Runs the command with files limited to `limit` bytes: a write past it
    fails as on a full disk (EFBIG, the signal ignored)."""
    def limit_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    return subprocess.run([QUORVEL, *args], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=60, preexec_fn=limit_files)


FILE_LIMIT = 1 << 20


def grown_past_the_limit(db):
    """Adds 4 MB of uncommitted texts, folded into the file."""
    con = sqlite3.connect(db)
    with con:
        con.executemany("INSERT INTO chunks (id, text, created_at) VALUES (?, ?, ?)",
                        ((f"long text {k}", "x" * 1000, NOW) for k in range(4000)))
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    con.close()


def small_store(env, path):
    """A store in WAL mode holding one lesson, closed (no companion left)."""
    assert run(env, "migrate", "--db", str(path)).returncode == 0
    rows = Rows(path)
    rows.con.execute("PRAGMA journal_mode = WAL")
    rows.edge(decision="restored decision", outcome="restored outcome")
    rows.close()


def checkout_on_a_full_disk(env, tmp_path):
    db = tmp_path / "live.db"
    base_store(env, db, 1)
    grown_past_the_limit(db)
    return [("checkout", "HEAD", "--db", str(db))] * 2, f"could not write {db}.qv/backups/pre-checkout-", FILE_LIMIT


def clone_of_an_empty_remote(env, tmp_path):
    (tmp_path / "remote").mkdir()
    return [("clone", str(tmp_path / "remote"), "--db", str(tmp_path / "sub" / "new.db"))] * 2, \
        f"nothing to clone (remote is empty): {tmp_path / 'remote'}", FILE_LIMIT


def restore_on_a_full_disk(env, tmp_path):
    db = tmp_path / "live.db"
    base_store(env, db, 1)
    grown_past_the_limit(db)
    small_store(env, tmp_path / "consolidated.db")
    return [("sleep", "--restore", str(tmp_path / "consolidated.db"), "--db", str(db))], \
        f"could not write {tmp_path / 'live.bak.'}", FILE_LIMIT


# Below the size of SQLite's shared-memory index (32 KB): opening a file in
# WAL mode fails as the index is made, which leaves it and the log behind
# unless the run removes them.
TINY_LIMIT = 16 << 10


def restore_from_a_log_mode_source_on_a_full_disk(env, tmp_path):
    db = tmp_path / "live.db"
    base_store(env, db, 1)
    small_store(env, tmp_path / "consolidated.db")
    return [("sleep", "--restore", str(tmp_path / "consolidated.db"), "--db", str(db))], \
        str(tmp_path / "consolidated.db"), TINY_LIMIT


def checkout_of_a_log_mode_store_on_a_full_disk(env, tmp_path):
    db = tmp_path / "live.db"
    base_store(env, db, 1)
    return [("checkout", "HEAD", "--db", str(db))], str(db), TINY_LIMIT


def restore_on_a_disk_that_fills_with_the_copy(env, tmp_path):
    db = tmp_path / "live.db"
    base_store(env, db, 1)
    small_store(env, tmp_path / "consolidated.db")
    grown_past_the_limit(tmp_path / "consolidated.db")
    return [("sleep", "--restore", str(tmp_path / "consolidated.db"), "--db", str(db))], \
        f"could not write the new content of {db}", FILE_LIMIT


@pytest.mark.parametrize("failure", [checkout_on_a_full_disk, clone_of_an_empty_remote, restore_on_a_full_disk,
                                     restore_from_a_log_mode_source_on_a_full_disk,
                                     checkout_of_a_log_mode_store_on_a_full_disk,
                                     restore_on_a_disk_that_fills_with_the_copy])
def test_a_failed_step_names_what_it_could_not_write_and_leaves_nothing_it_made(tmp_path, monkeypatch, failure):
    monkeypatch.setenv("QUORVEL_NO_LLM_POLARITY", "1")
    env = clean_env(tmp_path)
    runs, message, limit = failure(env, tmp_path)
    before = listing(tmp_path)
    content = {p: p.read_bytes() for p in tmp_path.glob("*.db")}
    for words in runs:
        r = run_with_file_limit(env, limit, *words)
        assert r.returncode == 1, r.stdout + r.stderr
        assert message in r.stderr, r.stderr
        if message.startswith("could not write"):
            assert "File too large" in r.stderr, r.stderr
        assert listing(tmp_path) == before
    assert {p: p.read_bytes() for p in tmp_path.glob("*.db")} == content


def foreign_tables(path):
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE t(x)")
    con.close()
    return f"{path} is not a store of schema version 19: its user_version is 0"


def tables_missing(path):
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE chunks(id TEXT PRIMARY KEY, text TEXT, created_at INTEGER)")
    con.execute("PRAGMA user_version = 19")
    con.close()
    return f"{path} is not a store of schema version 19: it has no table"


@pytest.mark.parametrize("source", [foreign_tables, tables_missing])
def test_restore_refuses_a_file_that_is_not_a_store_of_this_schema(tmp_path, source):
    env = clean_env(tmp_path)
    db = tmp_path / "live.db"
    base_store(env, db, 3)
    message = source(tmp_path / "other.db")
    before = listing(tmp_path)
    content = db.read_bytes()
    r = run(env, "sleep", "--restore", str(tmp_path / "other.db"), "--db", str(db))
    assert r.returncode == 1 and message in r.stderr, r.stdout + r.stderr
    assert "Restored" not in r.stdout
    assert listing(tmp_path) == before
    assert db.read_bytes() == content
