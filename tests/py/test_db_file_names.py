"""A database named "file:m.db" is the file of that name: every store, backup and copy a command makes
goes to its literal path, never to the "m.db" an SQLite URI of that name would open."""
import glob
import hashlib
import os
import sqlite3

import pytest

import quorvel

from qv_cli_util import clean_env, run

DB = "file:m.db"


def digest_tree(root):
    """Every file under root (relative name -> sha256 of its bytes)."""
    out = {}
    for base, _, files in os.walk(root):
        for f in files:
            p = os.path.join(base, f)
            with open(p, "rb") as fh:
                out[os.path.relpath(p, root)] = hashlib.sha256(fh.read()).hexdigest()
    return out


def decisions(path):
    """The decision texts of the database at path, read by sqlite3 (by its absolute path, which is
    never a URI) after checking it is not empty."""
    assert os.path.getsize(path) > 0, path
    con = sqlite3.connect(os.path.abspath(path))
    try:
        return sorted(r[0] for r in con.execute(
            "SELECT c.text FROM causal_edges e JOIN chunks c ON c.id = e.from_id"))
    finally:
        con.close()


def record(path, decision):
    q = quorvel.Quorvel(path)
    assert q.record_decision(decision, "deadlock under load", "caused", "concurrency").startswith("✅")
    del q


def ok(env, *args):
    r = run(env, *args, "--db", DB, cwd=".")
    assert r.returncode == 0, (args, r.stdout, r.stderr)
    return r.stdout


def only(pattern):
    found = glob.glob(pattern)
    assert len(found) == 1, (pattern, sorted(os.listdir(".")))
    return found[0]


@pytest.fixture
def site(tmp_path, monkeypatch):
    """A working directory holding a real m.db with its own state directory and backup, and a remote
    directory with one commit that file:m.db does not have."""
    monkeypatch.chdir(tmp_path)
    env = dict(clean_env(tmp_path), QUORVEL_NO_LLM_POLARITY="1")
    record("m.db", "the real m.db")
    for args in (["commit", "-m", "real"], ["checkout", "HEAD"]):
        assert run(env, *args, "--db", "m.db", cwd=".").returncode == 0
    assert len(os.listdir("m.db.qv/backups")) == 1
    os.mkdir("remote")
    record("src.db", "from the remote")
    for args in (["commit", "-m", "src"], ["remote", "add", "origin", str(tmp_path / "remote")], ["push", "origin"]):
        assert run(env, *args, "--db", "src.db", cwd=".").returncode == 0
    return env


def pull(env):
    record(DB, "local decision")
    ok(env, "remote", "add", "origin", os.path.abspath("remote"))
    out = ok(env, "pull", "origin")
    backup = only("file:m.db.qv/backups/pre-pull-*.db")
    assert f"pre-pull backup: {backup}\n" in out
    assert decisions(backup) == ["local decision"]
    assert decisions(DB) == ["from the remote", "local decision"]


def checkout(env):
    record(DB, "committed")
    ok(env, "commit", "-m", "one")
    record(DB, "after the commit")
    out = ok(env, "checkout", "HEAD")
    backup = only("file:m.db.qv/backups/pre-checkout-*.db")
    assert f"pre-checkout backup: {backup}\n" in out
    assert decisions(backup) == ["after the commit", "committed"]
    assert decisions(DB) == ["committed"]


def clone(env):
    ok(env, "clone", os.path.abspath("remote"))
    assert decisions(DB) == ["from the remote"]
    assert os.path.isfile("file:m.db.qv/refs/heads/main")


def sleep_copies(env):
    record(DB, "kept in the copy")
    ok(env, "sleep", "--immutable")
    copy = only("file:m.consolidated-*")
    assert decisions(copy) == ["kept in the copy"]
    record(DB, "only in the live file")
    ok(env, "sleep", "--restore", copy)
    backup = only("file:m.bak.*")
    assert decisions(backup) == ["kept in the copy", "only in the live file"]
    assert decisions(DB) == ["kept in the copy"]


def export_import(env):
    record(DB, "shared decision")
    ok(env, "export", "out.jsonl")
    os.rename(DB, "file:old.db")
    ok(env, "import", "out.jsonl")
    assert decisions(DB) == ["shared decision"]


def constructor(env):
    record(DB, "through the constructor")
    assert decisions(DB) == ["through the constructor"]


@pytest.mark.parametrize("case", [pull, checkout, clone, sleep_copies, export_import, constructor])
def test_a_file_colon_name_is_the_file_it_spells(site, case):
    real = digest_tree("m.db.qv")
    with open("m.db", "rb") as f:
        real_db = f.read()
    before = set(os.listdir("."))
    case(site)
    # The real m.db and its state directory are as they were; nothing new lies outside file:* names.
    assert digest_tree("m.db.qv") == real
    with open("m.db", "rb") as f:
        assert f.read() == real_db
    new = set(os.listdir(".")) - before
    assert all(n.startswith("file:") or n == "out.jsonl" for n in new), sorted(new)
