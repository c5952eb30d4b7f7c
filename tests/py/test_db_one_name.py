"""One memory file, one name. SQLite keeps a log for each name a file is
opened by, so a file reached by two hard-linked names would lose the writes
made through one of them: while it has two names, every open through either
(or through a symbolic link) is refused with a message that says why and
what to do, before anything is written; once it has one name again, every
write made through it is there."""
import hashlib
import os
import sqlite3
import subprocess
import sys

from qv_cli_util import QUORVEL, clean_env

# Records `n` decisions tagged with a word, then exits without closing the
# memory (a process may end so; its log is left for the next to fold in).
WRITER = r"""
import os, quorvel, sys
try:
    q = quorvel.Quorvel(sys.argv[1])
except RuntimeError as e:
    print(e, file=sys.stderr)
    sys.exit(3)
for i in range(int(sys.argv[3])):
    print(q.record_decision(f"{sys.argv[2]} chose step{i}", f"{sys.argv[2]} saw step{i}", "caused", "ci"), flush=True)
os._exit(0)
"""


def refusal(shown):
    return (f"{shown}: the file has 2 names (hard links), and SQLite keeps a log for each name, so a write made "
            "through one name is lost through another: keep one name and remove the others (a symbolic link to the "
            "file is fine)")


def decisions(db):
    con = sqlite3.connect(str(db))
    try:
        assert con.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        return sorted(r[0] for r in con.execute(
            "SELECT c.text FROM causal_edges e JOIN chunks c ON c.id = e.from_id"))
    finally:
        con.close()


def state(d):
    """Every entry under `d`: its kind and, for a regular file, a digest of its bytes."""
    out = {}
    for root, dirs, names in os.walk(d):
        for name in dirs + names:
            p = os.path.join(root, name)
            if os.path.islink(p):
                out[os.path.relpath(p, d)] = ("link", os.readlink(p))
            elif os.path.isfile(p):
                with open(p, "rb") as f:
                    out[os.path.relpath(p, d)] = ("file", hashlib.sha256(f.read()).hexdigest())
            else:
                out[os.path.relpath(p, d)] = ("dir",)
    return out


def start(env, db, tag, n):
    return subprocess.Popen([sys.executable, "-c", WRITER, str(db), tag, str(n)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


def test_a_file_with_two_names_is_refused_by_each_until_it_has_one(tmp_path):
    env = clean_env(tmp_path)
    (tmp_path / "store").mkdir()
    real = tmp_path / "store" / "real.db"
    hard = tmp_path / "hard.db"
    link = tmp_path / "link.db"
    link.symlink_to(real)

    # One after the other: the first leaves its log unfolded beside real.db.
    first = start(env, real, "first", 6)
    out, err = first.communicate(timeout=120)
    assert first.returncode == 0, err
    assert out.count("✅ Recorded") == 6
    os.link(real, hard)
    before = state(tmp_path)
    for name in (hard, real, link):
        second = start(env, name, "second", 1)
        out, err = second.communicate(timeout=120)
        assert (second.returncode, out, err) == (3, "", f"failed to open memory db: {refusal(name)}\n"), name
        stats = subprocess.run([QUORVEL, "stats", "--db", str(name)], capture_output=True, text=True,
                               timeout=120, env=env)
        assert (stats.returncode, stats.stdout, stats.stderr) == (1, "", refusal(name) + "\n")
        # Nothing made beside either name, and nothing written: the first
        # process's log included.
        assert state(tmp_path) == before

    # At once, through the three names: each refused, nothing written.
    writers = [start(env, name, name.stem, 50) for name in (real, link, hard)]
    for name, w in zip((real, link, hard), writers):
        out, err = w.communicate(timeout=120)
        assert (w.returncode, out, err) == (3, "", f"failed to open memory db: {refusal(name)}\n")
    assert state(tmp_path) == before

    # One name again: every write lands, the first process's too.
    hard.unlink()
    writers = [start(env, name, name.stem, 50) for name in (real, link)]
    for w in writers:
        out, err = w.communicate(timeout=120)
        assert w.returncode == 0, err
        assert out.count("✅ Recorded") == 50
    subprocess.run([QUORVEL, "stats", "--db", str(real)], check=True, capture_output=True, timeout=120, env=env)
    assert decisions(real) == sorted([f"first chose step{i}" for i in range(6)] +
                                     [f"{tag} chose step{i}" for tag in ("real", "link") for i in range(50)])
    assert sorted(os.listdir(tmp_path / "store")) == ["real.db"]
