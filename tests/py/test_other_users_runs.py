"""Names another user of the machine makes first, in a folder both may write
(a sticky /tmp-like folder), under which the owner of a private memory then
runs a checkout, restore, clone or copy: the files those runs build in, the
backups and copies they name, and the memory's state directory. Nothing of
the memory ever lands in a file that user may read: each run takes another
name, or fails naming what it refused, and what the other user made stays
as it was.

The owner is not root (uid 4, whose group is 65534), so it cannot remove the
other user's (nobody's) files from the sticky folder. Each command runs as
the first process of a PID namespace of its own, so its run files carry the
pid 1 and their names are known beforehand."""
import datetime
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import tempfile

import pytest

from qv_cli_util import QUORVEL

OWNER_UID = 4
OTHER_UID = 65534
AS_OWNER = ["setpriv", f"--reuid={OWNER_UID}", "--regid=65534", "--clear-groups"]
AS_OTHER = ["setpriv", f"--reuid={OTHER_UID}", "--regid=65534", "--clear-groups"]
SECRET = "vault password hunter2-c0ffee"

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or not shutil.which("setpriv") or not shutil.which("unshare") or QUORVEL is None,
    reason="needs root to act as two other users, setpriv and unshare")

RECORD = r"""
import quorvel, sys
q = quorvel.Quorvel(sys.argv[1])
print(q.record_decision(sys.argv[2], sys.argv[3], "caused", "infra"))
"""

# Run as the other user: every file under the folder that user can read,
# which holds the secret.
SCAN = r"""
import os, sys
for root, dirs, names in os.walk(sys.argv[1]):
    for name in names:
        path = os.path.join(root, name)
        try:
            with open(path, "rb") as f:
                if sys.argv[2].encode() in f.read():
                    print(path)
        except OSError:
            pass
"""

# Run as the other user: makes each path given, empty, readable and
# writable by all (a directory when it ends in "/", a link when it holds
# " -> "), as that user would to catch what is written there.
PLANT = r"""
import os, sys
os.umask(0)
for p in sys.argv[1:]:
    if " -> " in p:
        at, target = p.split(" -> ")
        os.symlink(target, at)
    elif p.endswith("/"):
        os.mkdir(p, 0o777)
    else:
        os.close(os.open(p, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o666))
"""


def env(home):
    e = {k: v for k, v in os.environ.items() if not k.startswith(("QUORVEL_", "DEEPSEEK_"))}
    e.update(HOME=str(home), QUORVEL_CONFIG=str(home / "absent-config.json"), QUORVEL_NO_LLM_POLARITY="1",
             NO_COLOR="1")
    return e


class Folder:
    """A sticky folder all users may write, with the owner's private memory `v.db` in it."""

    def __init__(self, path):
        self.path = path
        self.home = path / "owner-home"
        self.home.mkdir()
        os.chown(self.home, OWNER_UID, 65534)
        os.chmod(self.home, 0o700)

    def owner(self, *words, check=True):
        """`quorvel words` as the owner, the first process of its own PID namespace."""
        p = subprocess.run(["unshare", "--pid", "--fork", *AS_OWNER, QUORVEL, *map(str, words)], cwd=self.path,
                           capture_output=True, text=True, timeout=300, env=env(self.home), umask=0o022)
        if check:
            assert p.returncode == 0, (words, p.stdout, p.stderr)
        return p

    def record(self, decision, outcome, db="v.db"):
        out = subprocess.run([*AS_OWNER, sys.executable, "-c", RECORD, db, decision, outcome], cwd=self.path,
                             check=True, capture_output=True, text=True, timeout=120, env=env(self.home),
                             umask=0o022).stdout
        assert out.startswith("✅"), out

    def plant(self, *paths):
        subprocess.run([*AS_OTHER, sys.executable, "-c", PLANT, *map(str, paths)], cwd=self.path, check=True,
                       timeout=120, env=env(self.home))

    def readable_with_secret(self):
        out = subprocess.run([*AS_OTHER, sys.executable, "-c", SCAN, str(self.path), SECRET], check=True,
                             capture_output=True, text=True, timeout=120, env=env(self.home)).stdout
        return out.split()


@pytest.fixture
def folder():
    # Beside /tmp, not below pytest's private directory: both users reach it.
    d = pathlib.Path(tempfile.mkdtemp(prefix="qv-other-users-"))
    os.chmod(d, 0o1777)
    try:
        f = Folder(d)
        os.close(os.open(d / "v.db", os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))
        os.chown(d / "v.db", OWNER_UID, 65534)
        f.record(f"logged in with {SECRET}", "the deploy went through")
        f.owner("commit", "-m", "base", "--db", "v.db")
        f.record("moved the cache to redis", "latency fell")
        assert stat.S_IMODE((d / "v.db.qv").stat().st_mode) == 0o700
        yield f
    finally:
        shutil.rmtree(d)


def stamps(name, seconds=1800):
    """The names `name` gives (a function of a UTC time) for every second of
    the next half hour, and a few back: planted for as long as a run could
    take to reach its naming."""
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    return [name(now + datetime.timedelta(seconds=s)) for s in range(-5, seconds)]


def consolidated_copy(f):
    out = f.owner("sleep", "--immutable", "--db", "v.db").stdout
    return [line.split(": ", 1)[1] for line in out.splitlines() if "consolidated store:" in line][0]


def clone_source(f):
    """A private directory remote holding the memory's history."""
    f.owner("remote", "add", "r", f.path / "remote", "--db", "v.db")
    f.owner("push", "r", "--db", "v.db")
    os.chmod(f.path / "remote", 0o700)
    return f.path / "remote"


def first_commit_of_a_new_memory(f):
    # Private from its first byte: SQLite writes into the empty file.
    os.close(os.open(f.path / "n.db", os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))
    os.chown(f.path / "n.db", OWNER_UID, 65534)
    f.record(f"chose {SECRET}", "it held", db="n.db")
    return f.owner("commit", "-m", "first", "--db", "n.db", check=False)


def checkout(f):
    return f.owner("checkout", "HEAD", "--db", "v.db", check=False)


def restore(f, copy):
    return f.owner("sleep", "--restore", copy, "--db", "v.db", check=False)


def clone(f, remote):
    return f.owner("clone", remote, "--db", "c.db", check=False)


def open_backups_to_all(f):
    # The owner let others into its state directory and its backups.
    os.chmod(f.path / "v.db.qv", 0o711)
    os.chmod(f.path / "v.db.qv" / "backups", 0o1777)


# Each case: what the other user makes (names in the folder), the command
# the owner runs then; `refused`, the words a refusing command's message
# begins with (none: the command succeeds under names of its own);
# `named`, the line that shows the name a copy took, and its start.
CASES = {
    "a checkout's database": dict(plant=lambda f: [".v.db.checkout-1"], run=checkout),
    "the log of a checkout's database": dict(
        plant=lambda f: [".v.db.checkout-1-wal", ".v.db.checkout-1-journal"], run=checkout),
    "a restore's database": dict(plant=lambda f: [".v.db.restore-1"], copy=True, run=restore),
    "a restore's backup before it is named": dict(plant=lambda f: [".v.db.restore-backup-1"], copy=True, run=restore),
    "a restore's backup, every second of the next half hour": dict(
        plant=lambda f: stamps(lambda t: t.strftime("v.bak.%Y%m%d_%H%M%S")), copy=True, run=restore,
        named=("Backed up current store: ", "v.bak.")),
    "a consolidated copy, every second of the next half hour": dict(
        plant=lambda f: stamps(lambda t: t.strftime("v.consolidated-%Y%m%d_%H%M%S")),
        run=lambda f: f.owner("sleep", "--immutable", "--db", "v.db", check=False),
        named=("  consolidated store: ", "v.consolidated-")),
    "a checkout's backup, every second of the next half hour": dict(
        prepare=open_backups_to_all,
        plant=lambda f: stamps(lambda t: f"v.db.qv/backups/pre-checkout-{int(t.timestamp())}.db"), run=checkout,
        refused="v.db.qv has mode 0711, wider than the 0700 that v.db gives its directories"),
    "a clone's database": dict(plant=lambda f: [".c.db.clone-1"], source=True, run=clone),
    "a clone's state directory": dict(
        plant=lambda f: ["c.db.qv/"], source=True, run=clone,
        refused="c.db.qv belongs to nobody (uid 65534), who may not write c.db"),
    "the state directory of a new memory": dict(
        plant=lambda f: ["n.db.qv/"], run=first_commit_of_a_new_memory,
        refused="n.db.qv belongs to nobody (uid 65534), who may not write n.db"),
    "a link at the state directory of a new memory": dict(
        plant=lambda f: ["theirs/", "n.db.qv -> theirs"], run=first_commit_of_a_new_memory,
        refused="n.db.qv is a symbolic link"),
}


def listing(d):
    """Every entry below `d` the other user made: its kind, bytes or target, mode."""
    out = {}
    for p in sorted(d.rglob("*")):
        st = p.lstat()
        if st.st_uid != OTHER_UID:
            continue
        what = os.readlink(p) if stat.S_ISLNK(st.st_mode) else p.read_bytes() if stat.S_ISREG(st.st_mode) else "dir"
        out[str(p.relative_to(d))] = (what, stat.S_IMODE(st.st_mode))
    return out


@pytest.mark.parametrize("case", CASES)
def test_a_name_another_user_made_first_never_receives_the_memory(folder, case):
    c = CASES[case]
    f = folder
    args = []
    if c.get("copy"):
        args.append(consolidated_copy(f))
    if c.get("source"):
        args.append(clone_source(f))
    if "prepare" in c:
        c["prepare"](f)
    f.plant(*c["plant"](f))
    planted = listing(f.path)
    assert planted

    done = c["run"](f, *args)

    if "refused" in c:
        assert done.returncode == 1, (done.stdout, done.stderr)
        assert done.stderr.startswith(c["refused"]), done.stderr
    else:
        assert done.returncode == 0, (done.stdout, done.stderr)
    if "named" in c:
        # A name after every one planted, the owner's.
        prefix, start = c["named"]
        name = [line[len(prefix):] for line in done.stdout.splitlines() if line.startswith(prefix)][0]
        assert name.startswith(start) and name.endswith("-1"), name
        assert (f.path / name).stat().st_uid == OWNER_UID
    # What the other user made is as it was, and nothing of the memory is
    # in a file that user can read.
    assert listing(f.path) == planted
    assert f.readable_with_secret() == []
    # The memory keeps its content (a restore's is its copy's) and its mode.
    assert SECRET.encode() in (f.path / "v.db").read_bytes()
    assert stat.S_IMODE((f.path / "v.db").stat().st_mode) == 0o600
