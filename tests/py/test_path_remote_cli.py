"""Snapshot commands against a path remote (a plain directory): racing pushes,
temporary files left by writers killed midway, and the size cap on objects."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from qv_cli_util import QUORVEL, Rows, claim, clean_env, run  # noqa: E402

pytestmark = pytest.mark.skipif(QUORVEL is None, reason="quorvel command not installed")

NOT_FAST_FORWARD = re.compile(r"remote has commit\(s\) you don't \(remote HEAD [0-9a-f]{8}\) "
                              r"\u2014 pull first \(fast-forward check\)(: ref is now [0-9a-f]{8})?\n")
MAX_OBJECT_BYTES = 64 * 1024 * 1024


def ok(result):
    assert result.returncode == 0, result.stderr
    return result.stdout


def store_with_commit(env, db, key):
    ok(run(env, "migrate", "--db", str(db)))
    rows = Rows(db)
    rows.edge(decision=f"chose {key}", outcome=f"got {key}")
    rows.close()
    ok(run(env, "commit", "-m", key, "--db", str(db)))
    return (pathlib.Path(f"{db}.qv") / "refs" / "heads" / "main").read_text()


def dead_pid():
    """The id of a process that has exited."""
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


def test_racing_pushes_of_diverged_histories_one_wins(tmp_path):
    env = clean_env(tmp_path)
    stores = [tmp_path / "a.db", tmp_path / "b.db"]
    heads = {db: store_with_commit(env, db, db.stem) for db in stores}
    for round_ in range(20):
        remote = tmp_path / f"remote{round_}"
        procs = {db: subprocess.Popen([QUORVEL, "push", str(remote), "--db", str(db)], env=env,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True) for db in stores}
        results = {db: (p.wait(timeout=60), p.stdout.read(), p.stderr.read()) for db, p in procs.items()}
        for p in procs.values():
            p.stdout.close()
            p.stderr.close()
        winners = [db for db, (code, _, _) in results.items() if code == 0]
        assert len(winners) == 1, (round_, results)
        loser = next(db for db in stores if db not in winners)
        assert results[winners[0]][1] == f"pushed 1 commit(s) \u2192 {remote}\n"
        assert NOT_FAST_FORWARD.fullmatch(results[loser][2]), results[loser]
        assert (remote / "refs" / "heads" / "main").read_text() == heads[winners[0]]


def test_leftovers_no_writer_claims_are_removed_by_the_next_write(tmp_path):
    env = clean_env(tmp_path)
    db = tmp_path / "a.db"
    head = store_with_commit(env, db, "a")
    remote = tmp_path / "remote"
    local_objects = pathlib.Path(f"{db}.qv") / "objects"
    # A writer still at work, whose pid no process here has (one in another
    # PID namespace), claims its file; a pid that runs claims nothing.
    dead, live = dead_pid(), os.getpid()
    writing = f"{head}.tmp.{dead}.1"
    held = []
    for objects in (remote / "objects", local_objects):
        objects.mkdir(parents=True, exist_ok=True)
        (objects / f"{head}.tmp.{dead}.0").write_text("half an obj")
        (objects / f"{head}.tmp.{live}.0").write_text("half an obj")
        (objects / writing).write_text("still being written")
        held.append(claim(objects / writing))
    try:
        ok(run(env, "push", str(remote), "--db", str(db)))
        # A later commit writes into the local objects directory.
        rows = Rows(db)
        rows.edge(decision="chose b", outcome="got b")
        rows.close()
        ok(run(env, "commit", "-m", "b", "--db", str(db)))
    finally:
        for fd in held:
            os.close(fd)
    for objects in (remote / "objects", local_objects):
        names = sorted(p.name for p in objects.iterdir() if ".tmp." in p.name)
        assert names == [writing], objects


def test_path_remote_objects_are_capped_like_url_remotes(tmp_path):
    env = clean_env(tmp_path)
    remote = tmp_path / "remote"
    big = "ab" * 32
    (remote / "objects").mkdir(parents=True)
    (remote / "refs" / "heads").mkdir(parents=True)
    (remote / "refs" / "heads" / "main").write_text(big)
    with open(remote / "objects" / big, "wb") as f:
        f.truncate(MAX_OBJECT_BYTES + 1)
    r = run(env, "clone", str(remote), "--db", str(tmp_path / "c.db"))
    assert r.returncode == 1
    assert r.stderr.endswith(f"file larger than {MAX_OBJECT_BYTES} bytes\n"), r.stderr
