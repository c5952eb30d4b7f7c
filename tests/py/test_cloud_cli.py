"""`quorvel cloud` and the snapshot commands against a real `quorvel http`:
an agent registered with the admin token pushes, another store clones the
agent's area by URL and pulls a later commit, and two stores pushing at once
never lose a commit. The server runs on 127.0.0.1, port 0, with its sync
root in a temporary directory."""
import concurrent.futures
import json
import pathlib
import re
import sqlite3
import stat
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))
sys.path.insert(0, str(ROOT / "tests" / "py"))
from http_serving import QUORVEL, Server  # noqa: E402
from qv_cli_util import Rows, clean_env, run  # noqa: E402

pytestmark = pytest.mark.skipif(QUORVEL is None, reason="quorvel command not installed")

ADMIN = "adm"
# A push that read the remote head before the other's ref moved is refused by
# the server's conditional upload (the cause); one that read it after, by the
# walk.
NOT_FAST_FORWARD = re.compile(r"remote has commit\(s\) you don't \(remote HEAD [0-9a-f]{8}\) "
                              r"\u2014 pull first \(fast-forward check\)"
                              r"(: PUT refs \u2192 HTTP 409: ref moved on server \u2014 pull first)?\n")


@pytest.fixture
def server(tmp_path):
    (tmp_path / "srv").mkdir()
    with Server(tmp_path / "srv", QUORVEL_ADMIN_TOKEN=ADMIN, QUORVEL_SYNC_ROOT=str(tmp_path / "sync")) as s:
        yield s
        s.stop()


def client_env(tmp_path, **extra):
    env = clean_env(tmp_path)
    env.update(QUORVEL_ADMIN_TOKEN=ADMIN, NO_PROXY="*", NO_COLOR="1")
    env.update(extra)
    return env


def ok(result):
    assert result.returncode == 0, result.stderr
    return result.stdout


def add_edges(env, db, *keys):
    assert run(env, "migrate", "--db", str(db)).returncode == 0
    rows = Rows(db)
    for k in keys:
        rows.edge(decision=f"chose {k}", outcome=f"got {k}")
    rows.close()


def commit(env, db, message):
    ok(run(env, "commit", "-m", message, "--db", str(db)))
    return (pathlib.Path(f"{db}.qv") / "refs" / "heads" / "main").read_text()


def edge_count(db):
    con = sqlite3.connect(db)
    try:
        return con.execute("SELECT count(*) FROM causal_edges").fetchone()[0]
    finally:
        con.close()


def test_register_push_clone_pull_list_and_revoke(tmp_path, server):
    env = client_env(tmp_path)
    base = f"http://127.0.0.1:{server.port}"
    a, b = tmp_path / "a.db", tmp_path / "b.db"

    r = run(env, "cloud", "register", "a1", base + "/", "--db", str(a))
    assert r.stdout == (f"registered agent 'a1' \u2192 {base}/agents/a1 (token saved; rotated: false)\n"
                        "  now: commit -m \u2026 && push a1\n"), r.stderr
    config_path = tmp_path / "a.db.qv" / "config.json"
    assert stat.S_IMODE(config_path.stat().st_mode) == 0o600
    entry = json.loads(config_path.read_text())["remotes"]["a1"]
    token = entry["token"]
    assert entry == {"url": f"{base}/agents/a1", "token": token} and re.fullmatch("[0-9a-f]{48}", token)
    assert token not in r.stdout + r.stderr

    add_edges(env, a, "1", "2")
    first = commit(env, a, "first")
    assert ok(run(env, "push", "a1", "--db", str(a))) == f"pushed 1 commit(s) \u2192 {base}/agents/a1\n"

    # B knows only the URL; the agent's token comes from the environment.
    b_env = client_env(tmp_path, QUORVEL_HTTP_AUTH_TOKEN=token)
    cloned = ok(run(b_env, "clone", f"{base}/agents/a1", "--db", str(b)))
    assert f"HEAD {first[:8]}" in cloned
    assert edge_count(b) == 2

    add_edges(env, a, "3")
    second = commit(env, a, "second")
    ok(run(env, "push", "a1", "--db", str(a)))
    assert ok(run(b_env, "pull", "--db", str(b))).startswith("pulled 1 commit(s)")
    assert (tmp_path / "b.db.qv" / "refs" / "heads" / "main").read_text() == second
    assert edge_count(b) == 3

    listing = ok(run(env, "cloud", "list", base, "--db", str(a)))
    assert listing == f"agents on {base}:\n  a1 (token: provisioned)\n"

    # Registering again mints a new token; the old one no longer opens the area.
    again = ok(run(env, "cloud", "register", "a1", base, "--db", str(a)))
    assert again.startswith(f"registered agent 'a1' \u2192 {base}/agents/a1 (token saved; rotated: true)\n")
    assert json.loads(config_path.read_text())["remotes"]["a1"]["token"] != token
    stale = run(b_env, "pull", "--db", str(b))
    assert stale.returncode == 1 and stale.stderr.startswith("GET refs \u2192 HTTP 401: ")

    assert ok(run(env, "cloud", "revoke", "a1", base, "--db", str(a))) == (
        "revoked token for agent 'a1' and dropped the local remote\n")
    assert json.loads(config_path.read_text()) == {"remotes": {}}
    twice = run(env, "cloud", "revoke", "a1", base, "--db", str(a))
    assert (twice.returncode, twice.stderr) == (1, "revoke failed \u2192 HTTP 404: no token for this agent\n")
    assert ok(run(env, "cloud", "list", base)) == f"agents on {base}:\n  a1 (token: none)\n"


def test_admin_refusals_reach_the_user(tmp_path, server):
    base = f"http://127.0.0.1:{server.port}"
    refusal = "unauthorized: admin token required (QUORVEL_ADMIN_TOKEN)"
    cases = [
        ({"QUORVEL_ADMIN_TOKEN": ""}, ["register", "a1", base],
         f"register failed \u2192 HTTP 401: {refusal} (server needs QUORVEL_ADMIN_TOKEN to mint tokens)\n"),
        ({"QUORVEL_ADMIN_TOKEN": "wrong"}, ["list", base], f"list failed \u2192 HTTP 401: {refusal}\n"),
        ({}, ["register", "..", base],
         "register failed \u2192 HTTP 400: bad agent id (server needs QUORVEL_ADMIN_TOKEN to mint tokens)\n"),
        ({}, ["revoke", "a/b", base], "revoke failed \u2192 HTTP 400: bad agent id\n"),
    ]
    db = tmp_path / "a.db"
    for extra, words, err in cases:
        r = run(client_env(tmp_path, **extra), "cloud", *words, "--db", str(db))
        assert (r.returncode, r.stdout, r.stderr) == (1, "", err)
    assert not (tmp_path / "a.db.qv" / "config.json").exists()
    assert ok(run(client_env(tmp_path), "cloud", "list", base)) == f"(no agents registered on {base})\n"


def test_two_stores_pushing_at_once_lose_nothing(tmp_path, server):
    env = client_env(tmp_path)
    base = f"http://127.0.0.1:{server.port}"
    origin = tmp_path / "origin.db"
    ok(run(env, "cloud", "register", "a1", base, "--db", str(origin)))
    add_edges(env, origin, "0")
    commit(env, origin, "base")
    ok(run(env, "push", "a1", "--db", str(origin)))
    token = json.loads((tmp_path / "origin.db.qv" / "config.json").read_text())["remotes"]["a1"]["token"]

    agent_env = client_env(tmp_path, QUORVEL_HTTP_AUTH_TOKEN=token)
    stores = [tmp_path / "c.db", tmp_path / "d.db"]
    heads = {}
    for db in stores:
        ok(run(agent_env, "clone", f"{base}/agents/a1", "--db", str(db)))
        add_edges(agent_env, db, db.stem)
        heads[db] = commit(agent_env, db, f"from {db.stem}")

    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        results = dict(zip(stores, pool.map(lambda db: run(agent_env, "push", "--db", str(db)), stores)))
    winners = [db for db, r in results.items() if r.returncode == 0]
    assert len(winners) == 1, {str(db): (r.stdout, r.stderr) for db, r in results.items()}
    winner = winners[0]
    loser = next(db for db in stores if db != winner)
    assert results[winner].stdout == f"pushed 1 commit(s) \u2192 {base}/agents/a1\n"
    assert NOT_FAST_FORWARD.fullmatch(results[loser].stderr), results[loser].stderr

    # The server holds the winner's commit; the loser still has its own.
    status, _, body = server.request("GET", "/agents/a1/refs/heads/main", headers={"Authorization": f"Bearer {token}"})
    assert (status, body.decode()) == (200, heads[winner])
    assert (pathlib.Path(f"{loser}.qv") / "refs" / "heads" / "main").read_text() == heads[loser]
    assert (pathlib.Path(f"{loser}.qv") / "objects" / heads[loser]).exists()
    fresh = tmp_path / "fresh.db"
    assert f"HEAD {heads[winner][:8]}" in ok(run(agent_env, "clone", f"{base}/agents/a1", "--db", str(fresh)))
    assert edge_count(fresh) == 2


def test_racing_pushes_of_one_head_are_both_up_to_date(tmp_path, server):
    env = client_env(tmp_path)
    base = f"http://127.0.0.1:{server.port}"
    db = tmp_path / "origin.db"
    add_edges(env, db, "0")
    commit(env, db, "only")
    outcomes = []
    for round_ in range(6):
        agent = f"r{round_}"
        ok(run(env, "cloud", "register", agent, base, "--db", str(db)))
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            results = list(pool.map(lambda _: run(env, "push", agent, "--db", str(db)), range(2)))
        assert [r.returncode for r in results] == [0, 0], [(r.stdout, r.stderr) for r in results]
        outcomes.append(sorted(r.stdout for r in results))
    pushed = f"pushed 1 commit(s) \u2192 {base}/agents/"
    for got in outcomes:
        # One push moves the ref; the other finds it already there (before or after its upload).
        assert got[0] == "everything up-to-date\n" and got[1].startswith(pushed), outcomes
