"""The working files beside a memory ("<db>-feed", "<db>-turn"): whatever
else lies at their paths (a link, a hard link, another memory of that name,
a FIFO, a directory) is left byte for byte through the command line, the
module and the stdio server, writes and orderly closes included, nothing is
made elsewhere, and the memory answers as a fresh process does. What this
system makes beside a memory takes the memory's permissions."""
import hashlib
import json
import os
import stat
import subprocess
import sys

import pytest

from qv_cli_util import QUORVEL

WORDS = ["redis", "mutex", "deadlock", "cache", "latency", "queue"]
# No query is part of a text, so none seeds the graph: each is answered by
# the keyword search, alike in a warm object and a fresh one.
QUERIES = ["mutex redis", "latency cache", "issue4 step3", "deadlock queue nothing"]

FRESH = ("import quorvel, sys\nq = quorvel.Quorvel(sys.argv[1])\n"
         "for query in sys.argv[2:]:\n    sys.stdout.write(q.search_causal(query=query) + '\\0')\n")


def env(tmp_path):
    e = {k: v for k, v in os.environ.items() if not k.startswith(("QUORVEL_", "DEEPSEEK_"))}
    e.update(HOME=str(tmp_path / "home"), QUORVEL_CONFIG=str(tmp_path / "absent-config.json"),
             QUORVEL_NO_LLM_POLARITY="1", NO_COLOR="1")
    return e


def python(tmp_path, script, *args, **kw):
    return subprocess.Popen([sys.executable, "-c", script, *map(str, args)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env(tmp_path), **kw)


def stats(tmp_path, db):
    """`quorvel stats` on `db`: an open and an orderly close, the last one when
    no other process has the memory open."""
    p = subprocess.run([QUORVEL, "stats", "--db", str(db)], capture_output=True, text=True, timeout=120,
                       env=env(tmp_path))
    assert p.returncode == 0, p.stderr
    return p.stdout


# A process with the memory open: its answers, one decision of its own,
# then (after a line on standard input) its answers again. It exits
# without closing the memory, as a process may.
WARM = r"""
import json, quorvel, sys
q = quorvel.Quorvel(sys.argv[1])
queries = json.loads(sys.argv[2])
for n in range(int(sys.argv[3])):
    q.record_decision(f"{sys.argv[4]} used {n}", f"{sys.argv[4]} saw {n}", "caused", "infra")
print(json.dumps([q.search_causal(query=query) for query in queries]), flush=True)
for line in sys.stdin:
    print(q.record_decision(*json.loads(line), "caused", "infra"), flush=True)
    print(json.dumps([q.search_causal(query=query) for query in queries]), flush=True)
"""


def make_memory(tmp_path, path, tag, n=6):
    p = python(tmp_path, WARM, path, "[]", 0, tag)
    for i in range(n):
        p.stdin.write(json.dumps([f"{tag} used {WORDS[i % 6]} {WORDS[(i + 1) % 6]} step{i}",
                                  f"{tag} saw {WORDS[(i + 2) % 6]} issue{i}"]) + "\n")
    p.communicate(timeout=120)
    assert p.returncode == 0
    stats(tmp_path, path)


def fresh_answers(tmp_path, db):
    """What a process that opens the memory now answers."""
    out = subprocess.run([sys.executable, "-c", FRESH, str(db), *QUERIES], check=True, timeout=120,
                         capture_output=True, text=True, env=env(tmp_path)).stdout
    return out.split("\0")[:-1]


def stdio_search(tmp_path, db, query):
    """One search_causal through a stdio server on `db`, stopped in order."""
    calls = [{"jsonrpc": "2.0", "id": 0, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                         "clientInfo": {"name": "pytest", "version": "1"}}},
             {"jsonrpc": "2.0", "method": "notifications/initialized"},
             {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
              "params": {"name": "search_causal", "arguments": {"query": query}}}]
    p = subprocess.run([QUORVEL], input="".join(json.dumps(c) + "\n" for c in calls), capture_output=True,
                       text=True, timeout=120, env=dict(env(tmp_path), QUORVEL_DB=str(db)))
    assert p.returncode == 0, p.stderr
    replies = [json.loads(line) for line in p.stdout.splitlines()]
    return [r for r in replies if r.get("id") == 1][0]["result"]["content"][0]["text"]


def snapshot(d):
    """Every entry of `d`: its kind and, for a regular file, its link count and a digest of its bytes."""
    out = {}
    for name in sorted(os.listdir(d)):
        st = os.lstat(d / name)
        if stat.S_ISREG(st.st_mode):
            out[name] = ("file", st.st_nlink, hashlib.sha256((d / name).read_bytes()).hexdigest())
        elif stat.S_ISLNK(st.st_mode):
            out[name] = ("link", os.readlink(d / name))
        elif stat.S_ISDIR(st.st_mode):
            out[name] = ("dir", snapshot(d / name))
        else:
            out[name] = ("other", stat.S_IFMT(st.st_mode))
    return out


PLANTS = {
    "a link to the database": lambda tmp, at: os.symlink("m.db", at),
    "a link to another database": lambda tmp, at: os.symlink(tmp / "other.db", at),
    "a link to a plain file": lambda tmp, at: os.symlink(tmp / "notes.txt", at),
    "a dangling link": lambda tmp, at: os.symlink(tmp / "nowhere", at),
    "a hard link to another database": lambda tmp, at: os.link(tmp / "other.db", at),
    "another memory under the name": lambda tmp, at: make_memory(tmp, at, "neighbour"),
    "a FIFO": lambda tmp, at: os.mkfifo(at),
    "a directory": lambda tmp, at: (os.mkdir(at), (at / "inside").write_text("kept")),
}


@pytest.mark.parametrize("suffix", ["-feed", "-turn"])
@pytest.mark.parametrize("plant", PLANTS)
def test_what_lies_at_a_working_files_path_is_left_as_it_is(tmp_path, suffix, plant):
    db = tmp_path / "m.db"
    at = tmp_path / ("m.db" + suffix)
    make_memory(tmp_path, db, "ours")
    make_memory(tmp_path, tmp_path / "other.db", "other")
    (tmp_path / "notes.txt").write_text("a user's notes")
    PLANTS[plant](tmp_path, at)
    before = snapshot(tmp_path)

    assert "causal edges:      6 active" in stats(tmp_path, db)
    warm = python(tmp_path, WARM, db, json.dumps(QUERIES), 0, "ours")
    first = json.loads(warm.stdout.readline())
    # A write of its own, then one of another process: both reach the warm
    # process's next answers, with no feed to follow.
    warm.stdin.write(json.dumps(["ours used redis mutex step3", "ours saw queue issue4"]) + "\n")
    warm.stdin.flush()
    assert warm.stdout.readline().startswith("✅")
    json.loads(warm.stdout.readline())
    other = python(tmp_path, WARM, db, "[]", 1, "elsewhere issue4")
    assert other.communicate(timeout=120)[0] == "[]\n"
    warm.stdin.write(json.dumps(["ours used queue cache step8", "ours saw mutex issue8"]) + "\n")
    warm.stdin.flush()
    assert warm.stdout.readline().startswith("✅")
    ours = json.loads(warm.stdout.readline())
    assert ours != first
    assert ours == fresh_answers(tmp_path, db)
    assert stdio_search(tmp_path, db, QUERIES[2]) == ours[2]
    warm.stdin.close()
    assert warm.wait(timeout=120) == 0
    stats(tmp_path, db)

    # Nothing left of this system's files but the memory; whatever lay there
    # is as it was, and nothing was made elsewhere.
    after = snapshot(tmp_path)
    assert {name: v for name, v in after.items() if name != "m.db"} == \
        {name: v for name, v in before.items() if name != "m.db"}
    # The writes are there, and the file is whole.
    answers = fresh_answers(tmp_path, db)
    assert "ours saw queue issue4" in answers[2] and "elsewhere issue4 saw 0" in answers[2], answers[2]
    if plant == "another memory under the name":
        assert "neighbour used mutex deadlock step1" in fresh_answers(tmp_path, at)[0]


def test_memories_named_like_each_others_working_files_are_used_side_by_side(tmp_path):
    # Made one after another: while "news" is open, its feed may hold the
    # name "news-feed" (the README asks to keep memories' names clear of it).
    names = ["news", "news-feed", "news-turn"]
    for name in names:
        make_memory(tmp_path, tmp_path / name, name, n=0)
    warm = [python(tmp_path, WARM, tmp_path / name, json.dumps(["redis"]), 0, name) for name in names]
    for w in warm:
        json.loads(w.stdout.readline())
    for step in range(3):
        for name, w in zip(names, warm):
            w.stdin.write(json.dumps([f"{name} used redis step{step}", f"{name} saw cache issue{step}"]) + "\n")
            w.stdin.flush()
            assert w.stdout.readline().startswith("✅")
            answer = json.loads(w.stdout.readline())[0]
            assert all(f"{name} used redis step{s}" in answer for s in range(step + 1)), answer
        stats(tmp_path, tmp_path / "news")
    for w in warm:
        w.stdin.close()
        assert w.wait(timeout=120) == 0
    for name in names:
        stats(tmp_path, tmp_path / name)
    assert sorted(os.listdir(tmp_path)) == names
    for name in names:
        answer = subprocess.run([sys.executable, "-c", FRESH, str(tmp_path / name), "redis"], check=True,
                                timeout=120, capture_output=True, text=True, env=env(tmp_path)).stdout
        assert all(f"{name} used redis step{s}" in answer for s in range(3)), answer
        assert all(f'"{other} used' not in answer for other in names if other != name), answer


def test_a_checkout_over_a_damaged_memory_keeps_a_neighbour_named_like_its_feed(tmp_path):
    db = tmp_path / "m.db"
    neighbour = tmp_path / "m.db-feed"
    make_memory(tmp_path, db, "ours")
    commit = subprocess.run([QUORVEL, "commit", "-m", "base", "--db", str(db)], capture_output=True, text=True,
                            timeout=120, env=env(tmp_path))
    assert commit.returncode == 0, commit.stderr
    make_memory(tmp_path, neighbour, "neighbour")
    kept = neighbour.read_bytes()
    with open(db, "r+b") as f:
        f.write(b"damaged " * 512)
    checkout = subprocess.run([QUORVEL, "checkout", "HEAD", "--db", str(db)], capture_output=True, text=True,
                              timeout=120, env=env(tmp_path))
    assert checkout.returncode == 0, checkout.stderr
    assert neighbour.read_bytes() == kept
    assert "ours used redis mutex step0" in fresh_answers(tmp_path, db)[0]


WRITER = r"""
import os, quorvel, stat, sys
os.umask(0o022)
q = quorvel.Quorvel(sys.argv[1])
print(q.record_decision("used redis mutex", "saw deadlock", "caused", "infra"), file=sys.stderr)
q.search_causal(query="redis")
d = os.path.dirname(sys.argv[1])
for name in sorted(os.listdir(d)):
    st = os.stat(os.path.join(d, name))
    print(name, oct(stat.S_IMODE(st.st_mode)), st.st_uid, st.st_gid)
"""


@pytest.mark.parametrize("mode", [0o600, 0o640])
def test_every_file_beside_a_memory_takes_its_permissions(tmp_path, mode):
    d = tmp_path / "mem"
    d.mkdir()
    db = d / "m.db"
    make_memory(tmp_path, db, "ours", n=1)
    os.chmod(db, mode)
    out = subprocess.run([sys.executable, "-c", WRITER, str(db)], check=True, capture_output=True, text=True,
                         timeout=120, env=env(tmp_path)).stdout
    st = os.stat(db)
    seen = {line.split()[0]: line.split()[1:] for line in out.splitlines()}
    assert {"m.db-wal", "m.db-shm", "m.db-feed", "m.db-turn"} <= set(seen), seen
    assert all(v == [oct(mode), str(st.st_uid), str(st.st_gid)] for v in seen.values()), seen
    for name in os.listdir(d):
        assert stat.S_IMODE(os.stat(d / name).st_mode) == mode, name


RECORD = r"""
import os, quorvel, sys
q = quorvel.Quorvel(sys.argv[1])
print(q.record_decision(sys.argv[2], sys.argv[3], "caused", "infra"))
"""

# The owner and group root gives a memory, so that a root run shows it
# hands what it makes to the memory's own users.
OWNER = (4321, 4322)


def dir_mode(mode):
    """A directory beside a memory of `mode`: the search bit where a read bit is."""
    return mode | ((mode & 0o444) >> 2) | 0o200


def made_under(top):
    """Every entry under `top` (not `top` itself): its path relative to `top`, kind, mode, owner and group."""
    out = {}
    for root, dirs, names in os.walk(top):
        for name in dirs + names:
            st = os.lstat(os.path.join(root, name))
            out[os.path.relpath(os.path.join(root, name), top)] = (
                "dir" if stat.S_ISDIR(st.st_mode) else "file" if stat.S_ISREG(st.st_mode) else "other",
                stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid)
    return out


def assert_made_like(entries, mode, owner):
    """Each entry takes `mode` (a directory its search bits; the remotes' settings, holding tokens, 0600) and
    the memory's owner and group."""
    wrong = {}
    for name, (kind, bits, uid, gid) in entries.items():
        want = 0o600 if name.endswith("config.json") else dir_mode(mode) if kind == "dir" else mode
        if kind == "other" or bits != want or (uid, gid) != owner:
            wrong[name] = (kind, oct(bits), uid, gid, "want", oct(want), owner)
    assert not wrong, wrong


@pytest.mark.parametrize("mode", [0o600, 0o640])
def test_what_is_made_beside_a_memory_from_its_content_takes_its_permissions(tmp_path, mode):
    # Under umask 022 everything made would otherwise be readable by all.
    d = tmp_path / "mem"
    d.mkdir()
    db = d / "m.db"
    remote = tmp_path / "remote"
    remote.mkdir()
    clone = tmp_path / "clone" / "c.db"

    def cli(*words, cwd=None):
        p = subprocess.run([QUORVEL, *map(str, words)], capture_output=True, text=True, timeout=120,
                           env=env(tmp_path), umask=0o022, cwd=cwd)
        assert p.returncode == 0, (words, p.stdout, p.stderr)
        return p.stdout

    def record(at, decision, outcome):
        out = subprocess.run([sys.executable, "-c", RECORD, at, decision, outcome], check=True, capture_output=True,
                             text=True, timeout=120, env=env(tmp_path), umask=0o022).stdout
        assert out.startswith("✅"), out

    record(db, "logged in with password hunter2", "the deploy went through")
    cli("stats", "--db", db)
    os.chmod(db, mode)
    owner = (os.getuid(), os.getgid())
    if os.geteuid() == 0:
        os.chown(db, *OWNER)
        owner = OWNER

    cli("commit", "-m", "first", "--db", db)
    record(db, "rotated the token s3cr3t-token", "old sessions ended")
    cli("checkout", "HEAD", "--db", db)
    immutable = cli("sleep", "--immutable", "--db", db)
    copy = [line.split(": ", 1)[1] for line in immutable.splitlines() if "consolidated store:" in line][0]
    cli("sleep", "--restore", copy, "--db", db)
    cli("remote", "add", "r", remote, "--db", db)
    cli("session-commit", "-m", "session", "--push", "r", "--db", db)
    # A clone makes a new memory: its state directory follows that memory.
    cli("clone", remote, "--db", clone)
    record(clone, "moved the cache to redis", "latency fell")
    cli("commit", "-m", "from the clone", "--db", clone)
    cli("push", "origin", "--db", clone)
    cli("pull", "r", "--db", db)
    # A checkout over a memory SQLite cannot read keeps its raw copy.
    with open(db, "r+b") as f:
        f.write(b"damaged " * 512)
    cli("checkout", "HEAD", "--db", db)
    cli("stats", "--db", db)

    entries = made_under(d)
    names = set(entries)
    assert {"m.db.qv/objects", "m.db.qv/refs/heads/main", "m.db.qv/HEAD", "m.db.qv/config.json"} <= names, names
    backups = [n for n in names if n.startswith("m.db.qv/backups/")]
    assert sum(n.startswith("m.db.qv/backups/pre-checkout-") for n in backups) == 2, backups
    assert sum(n.startswith("m.db.qv/backups/pre-pull-") for n in backups) == 1, backups
    assert any(n.startswith("m.consolidated-") for n in names) and any(n.startswith("m.bak.") for n in names), names
    assert_made_like(entries, mode, owner)

    st = os.stat(clone)
    cloned = made_under(f"{clone}.qv")
    assert {"objects", "refs/heads/main", "HEAD", "config.json", "backups"} <= set(cloned), cloned
    assert_made_like(cloned, stat.S_IMODE(st.st_mode), (st.st_uid, st.st_gid))
