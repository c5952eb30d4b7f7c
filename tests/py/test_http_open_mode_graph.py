"""Open /mcp shares one graph between the requests that see the same database
state; every answer is still the one a fresh Memory gives. The same table of
requests and writes runs on two stores that start empty: on the first through
one server all along, on the second through a new server process per request
(a fresh Memory with nothing kept), with the writes of another process
between them landing on both."""
import json
import subprocess
import sys

import pytest

from test_http import QUORVEL, SUPPORT  # noqa: F401
sys.path.insert(0, str(SUPPORT))
from http_serving import Server, call  # noqa: E402

pytestmark = pytest.mark.skipif(QUORVEL is None, reason="quorvel command not installed")

WRITER = "import sqlite3, sys\ncon = sqlite3.connect(sys.argv[1])\nwith con:\n    con.execute(sys.argv[2])\n"


def other_process(db, sql):
    subprocess.run([sys.executable, "-c", WRITER, str(db), sql], check=True, timeout=60)


def tool(name, **arguments):
    return ("tool", name, arguments)


def sql(statement):
    return ("sql", statement)


DECISIONS = [
    ("pinned the redis pool size", "redis timeouts vanished", "caused"),
    ("sharded redis by tenant", "redis load evened out", "enabled"),
    ("cached sessions in redis", "login latency dropped", "caused"),
    ("moved the queue off redis", "redis memory stayed flat", "prevented"),
]

STEPS = [
    *[tool("record_decision", decision=d, outcome=o, relation=r, task_tag="infra") for d, o, r in DECISIONS],
    tool("search_memory", query="redis"),
    tool("search_memory", query="redis"),
    tool("search_causal", query="redis latency"),
    tool("search_memory", query="redis timeouts"),
    sql("UPDATE cooccurrence_edges SET weight = 0.9"),
    tool("search_memory", query="redis"),
    tool("record_decision", decision="added a redis replica", outcome="redis reads stayed fast",
         relation="caused", task_tag="infra"),
    tool("search_memory", query="redis"),
    sql("UPDATE chunks SET q_value = 0.95 WHERE text LIKE 'sharded%'"),
    tool("search_memory", query="redis load"),
    tool("search_causal", query="redis replica"),
    tool("search_memory", query="redis"),
    tool("search_memory", query="redis"),
]


def answer(server, step, rid):
    _, name, arguments = step
    status, _, body = server.rpc(call(name, arguments, rid=rid))
    assert status == 200, body
    return json.loads(body)


def test_shared_graph_answers_as_a_fresh_memory(tmp_path):
    shared_dir, fresh_dir = tmp_path / "shared", tmp_path / "fresh"
    shared_dir.mkdir()
    fresh_dir.mkdir()
    with Server(shared_dir) as server:
        for rid, step in enumerate(STEPS):
            if step[0] == "sql":
                other_process(server.db, step[1])
                other_process(fresh_dir / "mem.db", step[1])
                continue
            got = answer(server, step, rid)
            with Server(fresh_dir) as fresh:
                want = answer(fresh, step, rid)
                assert fresh.stop() == 0
            assert got == want, (rid, step)
        assert server.stop() == 0
