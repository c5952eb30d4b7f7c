"""Other users of the machine beside a memory. In a folder both may write, a
file another user made first under the name of one of the memory's working
files (`-feed`, `-turn`) or of SQLite's (`-wal`, `-shm`) never receives the
memory's texts and none of its locks holds the memory's writes: a working
file is left as it is and the memory goes on as without it; SQLite's are
refused, the open failing with a message that names the file and its owner
and says to remove it. A memory shared by a group (0660 in a setgid folder)
works for every member, each taking the files the other made. A memory
another user cannot open is named with the reason and what to do.

The second user is had with setpriv, so these tests run as root."""
import json
import os
import pathlib
import shutil
import sqlite3
import stat
import subprocess
import sys
import tempfile

import pytest

from qv_cli_util import QUORVEL

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None,
                                reason="acting as other users needs root and setpriv")

SECRET = "deploy token s3cr3t-7d1f9"


def as_user(uid, gid):
    return ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups"]


ROOT = []
NOBODY = as_user(65534, 65534)
# A user with no entry of its own beside the system's.
LOCAL = as_user(1000, 1000)
# The system's `sync` user: uid 4, primary group 65534 (nobody's).
SYNC = as_user(4, 65534)


@pytest.fixture
def shared():
    """A folder every user may write, sticky as /tmp is, and a home for each user."""
    d = pathlib.Path(tempfile.mkdtemp(prefix="qv-users-", dir="/tmp"))
    os.chmod(d, 0o1777)
    for uid, gid in ((0, 0), (65534, 65534), (1000, 1000), (4, 65534)):
        home = d / f"home-{uid}"
        home.mkdir()
        os.chown(home, uid, gid)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def env(shared, who):
    uid = int(who[1].split("=")[1]) if who else 0
    e = {k: v for k, v in os.environ.items() if not k.startswith(("QUORVEL_", "DEEPSEEK_"))}
    home = shared / f"home-{uid}"
    e.update(HOME=str(home), QUORVEL_CONFIG=str(home / "absent-config.json"), QUORVEL_NO_LLM_POLARITY="1",
             NO_COLOR="1", QUORVEL_LOG="")
    return e


def run(shared, who, argv, **kw):
    return subprocess.run(who + argv, capture_output=True, text=True, timeout=120, env=env(shared, who), **kw)


def python(shared, who, script, *args, **kw):
    return run(shared, who, [sys.executable, "-c", script, *map(str, args)], **kw)


# Records a decision, searches for it, and closes the memory in order.
RECORD = r"""
import os, quorvel, sys
os.umask(int(sys.argv[3], 8))
try:
    q = quorvel.Quorvel(sys.argv[1])
except RuntimeError as e:
    print(e, file=sys.stderr)
    sys.exit(3)
print(q.record_decision(sys.argv[2], "the deploy went through", "caused", "ops"))
print(q.search_causal(query=sys.argv[2]))
del q
"""

# Made by the other user: the file at argv[1] with the bytes argv[2] (hex),
# open to all, every byte of it locked (as a writer holds the turn file's,
# or a take of an empty file its own). On a line of input: what it can read
# that holds argv[3], through its own descriptor or any file of the folder.
PLANTER = r"""
import fcntl, json, os, struct, sys
path, data, secret = sys.argv[1], bytes.fromhex(sys.argv[2]), sys.argv[3].encode()
os.umask(0)
fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o666)
os.write(fd, data)
fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
print("ready", flush=True)
sys.stdin.readline()
seen = []
try:
    if secret in os.pread(fd, 1 << 26, 0):
        seen.append("its own descriptor")
except OSError:
    pass
d = os.path.dirname(path)
for name in sorted(os.listdir(d)):
    p = os.path.join(d, name)
    try:
        with open(p, "rb") as f:
            if secret in f.read():
                seen.append(name)
    except OSError:
        pass
print(json.dumps(seen), flush=True)
"""

FEED_HEADER = b"QVFEED01" + bytes(8)
TURN_HEADER = b"QVTURN01" + bytes(8)


def decisions(db):
    con = sqlite3.connect(str(db))
    try:
        return sorted(r[0] for r in con.execute("SELECT c.text FROM causal_edges e JOIN chunks c ON c.id = e.from_id"))
    finally:
        con.close()


def fold(db):
    """Folds the log into `db` and leaves no working file beside it, whatever
    the processes that used it left (deleting the feed or the turn file loses
    nothing)."""
    con = sqlite3.connect(str(db))
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    con.close()
    for suffix in ("-feed", "-turn"):
        pathlib.Path(f"{db}{suffix}").unlink(missing_ok=True)
    assert not [n for n in os.listdir(db.parent) if n.startswith(db.name + "-")]


def companion_refused(db, suffix):
    return (f"{db}: {db}{suffix} belongs to nobody (uid 65534), who may not write the database, and SQLite would "
            f"trust what it holds: remove {db}{suffix}, then open the memory again")


@pytest.mark.parametrize("owner", [ROOT, LOCAL], ids=["root", "uid 1000"])
@pytest.mark.parametrize("suffix, planted", [
    ("-feed", b""), ("-feed", FEED_HEADER), ("-turn", b""), ("-turn", TURN_HEADER), ("-wal", b""), ("-shm", b""),
], ids=["feed empty", "feed with header", "turn empty", "turn with header", "wal", "shm"])
def test_a_file_another_user_made_first_beside_a_private_memory(shared, owner, suffix, planted):
    mem = shared / "mem"
    mem.mkdir(mode=0o1777)
    os.chmod(mem, 0o1777)
    db = mem / "m.db"
    made = python(shared, owner, RECORD, db, "chose the blue cluster", "077")
    assert made.returncode == 0 and made.stdout.startswith("✅"), made.stderr
    assert stat.S_IMODE(os.stat(db).st_mode) == 0o600
    fold(db)

    at = mem / f"m.db{suffix}"
    planter = subprocess.Popen(NOBODY + [sys.executable, "-c", PLANTER, at, planted.hex(), SECRET],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env(shared, NOBODY))
    try:
        assert planter.stdout.readline() == "ready\n"
        # Every lock of that user's file held: a write that waited for one
        # would wait out its whole bound, past this call's timeout.
        wrote = python(shared, owner, RECORD, db, SECRET, "022")
        stats = run(shared, owner, [QUORVEL, "stats", "--db", str(db)])
        planter.stdin.write("look\n")
        planter.stdin.flush()
        seen = json.loads(planter.stdout.readline())
    finally:
        planter.stdin.close()
        planter.wait(timeout=120)
    assert seen == []
    assert at.read_bytes() == planted
    st = os.stat(at)
    assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (65534, 0o666)

    if suffix in ("-feed", "-turn"):
        # The memory goes on as without the file.
        assert wrote.returncode == 0, wrote.stderr
        assert wrote.stdout.startswith("✅ Recorded") and SECRET in wrote.stdout, wrote.stdout
        assert stats.returncode == 0, stats.stderr
        assert decisions(db) == sorted(["chose the blue cluster", SECRET])
    else:
        # The open fails, naming the file and its owner, and nothing is written.
        assert (wrote.returncode, wrote.stdout, wrote.stderr) == \
            (3, "", f"failed to open memory db: {companion_refused(db, suffix)}\n")
        assert (stats.returncode, stats.stdout, stats.stderr) == (1, "", companion_refused(db, suffix) + "\n")
        # Removed as the message says, the memory opens.
        at.unlink()
        assert decisions(db) == ["chose the blue cluster"]
        again = python(shared, owner, RECORD, db, SECRET, "022")
        assert again.returncode == 0 and again.stdout.startswith("✅"), again.stderr
        assert decisions(db) == sorted(["chose the blue cluster", SECRET])


# A process of one member that keeps the memory open: each line of input
# is a decision to record and a query, and it prints the record's answer
# and the search's.
MEMBER = r"""
import json, os, quorvel, sys
os.umask(0o077)
q = quorvel.Quorvel(sys.argv[1])
print("open", flush=True)
for line in sys.stdin:
    text, query = json.loads(line)
    print(q.record_decision(text, "it held", "caused", "ops"), flush=True)
    print(json.dumps(q.search_causal(query=query)), flush=True)
del q
"""


def files_beside(db):
    """The working files beside `db`: owner, group and mode of each."""
    out = {}
    for suffix in ("-wal", "-shm", "-turn", "-feed"):
        try:
            st = os.stat(f"{db}{suffix}")
        except FileNotFoundError:
            continue
        out[suffix] = (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode))
    return out


def turn_tickets(db):
    """The next ticket of the turn file: how many writes took a turn in it."""
    with open(f"{db}-turn", "rb") as f:
        return int.from_bytes(f.read(16)[8:16], sys.byteorder)


def test_a_memory_shared_by_a_group_works_for_each_member_in_turn(shared):
    d = shared / "team"
    d.mkdir()
    os.chown(d, 0, 65534)
    os.chmod(d, 0o2770)
    db = d / "m.db"
    made = python(shared, SYNC, RECORD + "os.chmod(sys.argv[1], 0o660)\n", db, "member sync made it", "007")
    assert made.returncode == 0, made.stderr
    st = os.stat(db)
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (4, 65534, 0o660)
    fold(db)

    def member(who):
        p = subprocess.Popen(who + [sys.executable, "-c", MEMBER, db], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env(shared, who))
        assert p.stdout.readline() == "open\n", p.stderr.read()
        return p

    def write(p, text, query):
        p.stdin.write(json.dumps([text, query]) + "\n")
        p.stdin.flush()
        assert p.stdout.readline().startswith("✅ Recorded"), text
        return json.loads(p.stdout.readline())

    def close(p):
        p.stdin.close()
        assert p.wait(timeout=120) == 0, p.stderr.read()

    def uid(who):
        return int(who[1].split("=")[1])

    texts = ["member sync made it"]
    # Each member in turn keeps it open while the other writes, taking the
    # files the first made: the log, the index, the turn file and the feed.
    for first, second in ((SYNC, NOBODY), (NOBODY, SYNC)):
        held = member(first)
        texts.append(f"member {uid(first)} first")
        write(held, texts[-1], "first")
        made = files_beside(db)
        assert made == {s: (uid(first), 65534, 0o660) for s in ("-wal", "-shm", "-turn", "-feed")}, made
        feed, tickets = os.stat(f"{db}-feed").st_size, turn_tickets(db)
        other = member(second)
        texts.append(f"member {uid(second)} second")
        answer = write(other, texts[-1], "first")
        assert texts[-2] in answer, answer
        # The other member's commit took a turn in the file and was described in the feed.
        assert turn_tickets(db) > tickets and os.stat(f"{db}-feed").st_size > feed
        assert files_beside(db) == made
        close(other)
        texts.append(f"member {uid(first)} after")
        answer = write(held, texts[-1], "second")
        assert texts[-2] in answer, answer
        close(held)
        fold(db)
    assert decisions(db) == sorted(texts)
    st = os.stat(db)
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (4, 65534, 0o660)


def test_a_memory_this_user_cannot_open_is_named_with_the_reason_and_what_to_do(shared):
    nobody = "nobody (uid 65534)"
    share = "open the memory as a user who may read and write it, or have its owner share it (for a group: mode " \
            "0660 in a folder with the setgid bit)"
    closed = shared / "closed"
    closed.mkdir(mode=0o700)
    readonly = shared / "readonly"
    readonly.mkdir()
    os.chmod(readonly, 0o755)
    made = python(shared, ROOT, RECORD, shared / "private.db", "root's own", "077")
    assert made.returncode == 0, made.stderr
    fold(shared / "private.db")
    for db, mode in ((shared / "readable.db", 0o644), (readonly / "open.db", 0o666), (closed / "m.db", 0o666)):
        shutil.copy(shared / "private.db", db)
        os.chmod(db, mode)
    (shared / "adir").mkdir()
    os.chmod(shared / "adir", 0o777)
    cases = [
        (shared / "private.db",
         f"permission denied: the file belongs to root (uid 0) with mode 0600, which lets {nobody} neither read nor "
         f"write it: {share}"),
        (shared / "readable.db",
         f"permission denied: the file belongs to root (uid 0) with mode 0644, which lets {nobody} read it but not "
         f"write it: {share}"),
        (readonly / "open.db",
         f"permission denied: the folder {readonly} belongs to root (uid 0) with mode 0755, where {nobody} may not "
         f"make files, and SQLite makes the memory's log (-wal and -shm) there: let {nobody} write the folder, or "
         f"move the memory to a folder {nobody} may write"),
        (readonly / "new.db",
         f"permission denied: the folder {readonly} belongs to root (uid 0) with mode 0755, where {nobody} may not "
         f"make files, and SQLite makes the memory's file there: let {nobody} write the folder, or move the memory "
         f"to a folder {nobody} may write"),
        (closed / "m.db",
         f"permission denied: {nobody} may not reach the file (a folder on its path is closed to it): open it as a "
         f"user who may, or open the folders on its path to {nobody}"),
        (shared / "adir", "is a directory: give the path of a memory's file (a new one is made there when missing)"),
    ]
    for db, why in cases:
        r = python(shared, NOBODY, RECORD, db, "nobody's", "022")
        if db.name == "readable.db":
            # It may be read, and searched: the write says why it failed.
            assert r.returncode == 0, r.stderr
            assert r.stdout.startswith(f"❌ Failed to record: {db}: {why}\n"), r.stdout
            continue
        assert (r.returncode, r.stdout, r.stderr) == (3, "", f"failed to open memory db: {db}: {why}\n"), db
        stats = run(shared, NOBODY, [QUORVEL, "stats", "--db", str(db)])
        assert (stats.returncode, stats.stdout, stats.stderr) == (1, "", f"{db}: {why}\n"), db
