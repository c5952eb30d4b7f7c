"""Open /mcp shares one graph between the requests that see the same database
state; every answer is still the one a fresh Memory gives. The same table of
requests and writes runs on two stores that start empty: on the first through
one server all along, on the second through a new server process per request
(a fresh Memory with nothing kept), with the writes of another process
between them landing on both."""
import contextlib
import json
import pathlib
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

from test_http import QUORVEL, SUPPORT  # noqa: F401
sys.path.insert(0, str(SUPPORT))
from fake_endpoints import FakeEndpoints  # noqa: E402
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


# Loads for the shared graph, seen in the server's debug events; a call of a
# tool that reads no graph marks where a run of requests ended.
LOG = "quorvel_core::memory=debug,quorvel_cli::server=info"
LOADED = "shared graph loaded"
MARKER = "search_facts"


@contextlib.contextmanager
def decided_server(tmp_path, **env):
    """A server in open mode, logging its loads, on a store that recorded DECISIONS."""
    shared_dir = tmp_path / "shared"
    shared_dir.mkdir()
    with Server(shared_dir, QUORVEL_LOG=LOG, **env) as server:
        for rid, step in enumerate(STEPS[:len(DECISIONS)]):
            answer(server, step, rid)
        yield server


def loads_after(server, run):
    """Runs `run`, then a marker call, and counts the loads logged meanwhile
    (every event of `run` is written before the marker's)."""
    while not server._queue.empty():
        server._queue.get_nowait()
    run()
    status, _, body = server.rpc(call(MARKER, {"query": "marker"}, rid=999))
    assert status == 200, body
    count = 0
    while True:
        line = server._queue.get(timeout=30)
        assert line is not None, "server ended"
        count += LOADED in line
        if "tool call" in line and MARKER in line:
            return count


def burst(server, clients=8, each=4, midway=None):
    """Searches from `clients` threads at once; `midway` runs on the first
    thread halfway through its searches."""
    failures = []

    def client(k):
        for i in range(each):
            if k == 0 and i == each // 2 and midway:
                midway()
            status, _, body = server.rpc(call("search_memory", {"query": ["redis", "redis load", "login"][(k + i) % 3]},
                                              rid=k * 100 + i))
            if status != 200:
                failures.append(body)

    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures


def own_decision(server):
    answer(server, tool("record_decision", decision="added a redis replica", outcome="redis reads stayed fast",
                        relation="caused", task_tag="infra"), 500)


def another_process(server):
    other_process(server.db, "UPDATE chunks SET q_value = 0.95 WHERE text LIKE 'sharded%'")


def fresh_answer(server, tmp_path, step):
    """The answer of a server started on a copy of the database as it is now."""
    return fresh_answers(server, tmp_path, [step])[0]


# This server's own write is followed into the shared graph; another
# process's costs one load, shared by the requests after it.
@pytest.mark.parametrize("write,loads", [(own_decision, 0), (another_process, 1)],
                         ids=["own write", "another process's write"])
def test_at_most_one_load_after_a_write_serves_the_requests_after_it(tmp_path, write, loads):
    with decided_server(tmp_path) as server:
        assert loads_after(server, lambda: burst(server)) == 1
        # The write lands while searches run: those that began before it end
        # while the one load after it runs.
        assert loads_after(server, lambda: burst(server, 8, 12, midway=lambda: write(server))) == loads
        assert loads_after(server, lambda: burst(server)) == 0
        step = tool("search_memory", query="redis")
        want = fresh_answer(server, tmp_path, step)
        assert loads_after(server, lambda: None) == 0
        assert answer(server, step, 0) == want
        assert server.stop() == 0


def test_audit_prune_keeps_the_shared_graph(tmp_path):
    with decided_server(tmp_path) as server:
        # A row the prune of the hundredth audit row removes.
        other_process(server.db, "INSERT INTO recall_audit (created_at, query, server, mode, seeds_json,"
                                 " activated_nodes, max_hop, results_json, latency_ms, result_count)"
                                 " VALUES (1000, 'old', 'core', 'bm25', '[]', 0, 0, '[]', 1.0, 0)")
        assert loads_after(server, lambda: burst(server)) == 1
        assert loads_after(server, lambda: [burst(server, 8, 10) for _ in range(2)]) == 0
        side_writes_landed(server)
        with sqlite3.connect(server.db) as con:
            assert con.execute("SELECT COUNT(*) FROM recall_audit WHERE query = 'old'").fetchone() == (0,)
        step = tool("search_memory", query="redis load")
        want = fresh_answer(server, tmp_path, step)
        assert answer(server, step, 0) == want
        assert server.stop() == 0


# Writes of this server that change graph rows: new chunks, a decision
# recorded again (its chunk reused, under another tag), a positive outcome
# retiring the decision's negative one, an invalidation, new facts (one in a
# scope of its own) linking to chunks, a fact's new confidence, remembered
# text (stored raw without a model), a value replacing another under its key.
FOLLOWED = [
    tool("record_fact", key="cache", value="redis eviction tuned for sessions"),
    tool("record_fact", key="pool", value="redis pool size pinned", scope="session", confidence=0.6),
    tool("record_decision", decision="added a redis replica", outcome="redis reads stayed fast", relation="caused",
         task_tag="infra"),
    tool("record_decision", decision="pinned the redis pool size", outcome="redis pool held under load",
         relation="enabled", task_tag="ops"),
    tool("record_decision", decision="tuned the redis eviction", outcome="redis error rate rose", relation="caused",
         task_tag="infra"),
    tool("search_memory", query="redis eviction"),
    tool("record_decision", decision="tuned the redis eviction", outcome="redis calls succeeded", relation="caused",
         task_tag="infra"),
    tool("invalidate_decision", edge_id=2, reason="wrong"),
    tool("record_decision", decision="sessions moved to redis", outcome="redis memory doubled", relation="caused"),
    tool("invalidate_decision", edge_id=9, reason="wrong"),
    tool("record_fact", key="pool", value="redis pool size pinned", scope="session", confidence=0.9),
    tool("remember", messages="user: the redis eviction for sessions held up"),
    tool("record_fact", key="replica", value="redis replica reads stay fast"),
    tool("record_fact", key="replica", value="redis replica reads slowed", replace_same_key=True),
]
# Writes no follower lays (one load each at most) and another process's.
OTHERS = [
    tool("record_fact", key="cache", value="redis eviction off", replace_same_key=True),
    tool("record_decision", decision="redis eviction for sessions", outcome="sessions stayed warm",
         relation="caused", task_tag="infra"),
    sql("UPDATE chunks SET q_value = 0.8 WHERE text LIKE 'tuned%'"),
    tool("invalidate_decision", edge_id=1, reason="wrong"),
]
QUERIES = [
    tool("search_memory", query="redis"),
    tool("search_memory", query="redis eviction"),
    tool("search_causal", query="redis pool"),
    tool("search_causal", query="redis", task_tag="infra"),
    tool("trace_cause", outcome_description="redis error rate rose"),
    tool("intervention_query", action="tuned the redis eviction"),
    tool("search_memory", query="sessions"),
]


def answers_of(server, steps):
    return [answer(server, step, rid) for rid, step in enumerate(steps)]


def side_writes_landed(server):
    """Waits until the server has no side writer thread: the access counts,
    audit rows and pairs its searches queued behind another write have
    landed (the thread ends with its last queued write)."""
    tasks = pathlib.Path(f"/proc/{server.proc.pid}/task")
    deadline = time.monotonic() + 60
    while True:
        names = set()
        for t in tasks.iterdir():
            with contextlib.suppress(OSError):
                names.add((t / "comm").read_text().strip())
        if "qv-side-writes" not in names:
            return
        assert time.monotonic() < deadline, "the server's side writes never landed"
        time.sleep(0.01)


def fresh_answers(server, tmp_path, steps, **env):
    """The answers of a server started on a copy of the database as it is
    now, once the side writes of the searches before have landed."""
    side_writes_landed(server)
    fresh_dir = tmp_path / "fresh"
    if fresh_dir.exists():
        for f in fresh_dir.iterdir():
            f.unlink()
    fresh_dir.mkdir(exist_ok=True)
    source, target = sqlite3.connect(server.db), sqlite3.connect(str(fresh_dir / "mem.db"))
    with target:
        source.backup(target)
    source.close()
    target.close()
    with Server(fresh_dir, **env) as fresh:
        want = answers_of(fresh, steps)
        assert fresh.stop() == 0
    return want


def run_steps(server, steps):
    for rid, step in enumerate(steps):
        if step[0] == "sql":
            other_process(server.db, step[1])
        else:
            answer(server, step, 700 + rid)


def test_own_writes_are_followed_without_a_load(tmp_path):
    with decided_server(tmp_path) as server:
        assert loads_after(server, lambda: burst(server)) == 1

        def followed():
            for step in FOLLOWED:
                run_steps(server, [step])
                burst(server, 4, 2)

        assert loads_after(server, followed) == 0
        want = fresh_answers(server, tmp_path, QUERIES)
        assert answers_of(server, QUERIES) == want
        # Every other kind of write: the answers stay a fresh server's.
        for step in OTHERS:
            run_steps(server, [step])
            burst(server, 4, 2)
            want = fresh_answers(server, tmp_path, QUERIES)
            assert answers_of(server, QUERIES) == want, step
        assert server.stop() == 0


# Pattern edges between the decisions of the first DECISIONS: two between
# one pair (the second retired below), one between another.
PATTERNS = [f"INSERT INTO meta_causal_edges (from_id, to_id, relation, confidence, discovered_at)"
            f" SELECT a.from_id, b.from_id, '{relation}', {confidence}, 1000 FROM causal_edges a, causal_edges b"
            f" WHERE a.id = {a} AND b.id = {b}"
            for a, b, relation, confidence in [(1, 2, "similar_to", 0.7), (1, 2, "refines", 0.6),
                                               (3, 4, "repeated", 0.9)]]

# With an embeddings endpoint every decision and fact is embedded after its
# write, and a positive outcome retires the negative outcomes of other
# decisions that embed alike; values replaced under their key leave the
# graph. Vectors by text keep them apart; one vector for every text makes
# every decision alike.
EMBEDDED = [
    tool("invalidate_pattern", edge_id=2, reason="wrong"),
    tool("record_decision", decision="tuned the redis eviction", outcome="redis error rate rose", relation="caused",
         task_tag="infra"),
    tool("record_fact", key="owner", value="redis team owns the cluster"),
    tool("record_fact", key="cache", value="redis eviction tuned for sessions"),
    tool("record_decision", decision="added a redis replica", outcome="redis failover passed", relation="caused",
         task_tag="infra"),
    tool("record_fact", key="pool", value="redis pool size pinned", scope="session", confidence=0.6),
    # The first fact of its scope, with no live fact before the new one.
    tool("record_fact", key="pool", value="redis pool size raised", scope="session", replace_same_key=True),
    tool("search_memory", query="redis eviction"),
    tool("record_decision", decision="sessions moved to redis", outcome="redis memory doubled", relation="caused",
         task_tag="infra"),
    tool("record_fact", key="cache", value="redis eviction off for sessions", replace_same_key=True),
    tool("record_fact", key="pool", value="redis pool size raised", scope="session", confidence=0.9),
    tool("remember", messages="user: the redis eviction for sessions held up"),
    tool("invalidate_pattern", edge_id=3),
]
# Edges one decision's positive outcome retired of another decision's.
CONTRADICTED = ("SELECT COUNT(*) FROM causal_edges old JOIN causal_edges new ON old.superseded_by = new.id"
                " WHERE old.from_id != new.from_id")


@pytest.mark.parametrize("one_vector,contradicted", [(False, 0), (True, 2)],
                         ids=["vectors by text", "one vector for every text"])
def test_writes_beside_an_embeddings_endpoint_are_followed(tmp_path, one_vector, contradicted):
    with FakeEndpoints(dim=8) as fake:
        if one_vector:
            fake.script({"path": "embeddings", "embedding": [0.5] * 8, "repeat": True})
        env = {"QUORVEL_EMBED_API": fake.base_url, "QUORVEL_EMBED_KEY": "k"}
        with decided_server(tmp_path, **env) as server:
            for statement in PATTERNS:
                other_process(server.db, statement)
            assert loads_after(server, lambda: burst(server)) == 1

            def followed():
                for step in EMBEDDED:
                    run_steps(server, [step])
                    burst(server, 4, 2)

            assert loads_after(server, followed) == 0
            with sqlite3.connect(server.db) as con:
                embedded = con.execute("SELECT (SELECT COUNT(*) FROM edge_embeddings),"
                                       " (SELECT COUNT(*) FROM agent_facts_embeddings)").fetchone()
                assert embedded == (len(DECISIONS) + 3, 5)
                assert con.execute("SELECT id FROM agent_facts WHERE valid_to IS NULL").fetchall() == [(1,), (4,), (5,)]
                assert con.execute(CONTRADICTED).fetchone() == (contradicted,)
                assert con.execute("SELECT id FROM meta_causal_edges WHERE valid_to IS NULL").fetchall() == [(1,)]
            want = fresh_answers(server, tmp_path, QUERIES, **env)
            assert answers_of(server, QUERIES) == want
            assert server.stop() == 0
