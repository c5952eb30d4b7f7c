"""Several processes opening, upgrading and writing one memory file at once."""
import os
import sqlite3
import subprocess
import sys

import quorvel

PROCESSES = 8

# Opens every path read from standard input and answers "ok" or the error.
OPENER = r"""
import sys, quorvel
for line in sys.stdin:
    try:
        q = quorvel.Quorvel(line.rstrip("\n"))
        del q
        print("ok", flush=True)
    except Exception as e:
        print("failed: %s" % e, flush=True)
"""


def clean_env(tmp_path):
    env = dict(os.environ, QUORVEL_CONFIG=str(tmp_path / "config.json"), QUORVEL_NO_LLM_POLARITY="1")
    for k in ("QUORVEL_LLM_API", "QUORVEL_LLM_KEY", "QUORVEL_EMBED_API", "QUORVEL_EMBED_KEY", "DEEPSEEK_API_KEY"):
        env.pop(k, None)
    return env


def spawn(script, tmp_path, n=PROCESSES, args=()):
    return [subprocess.Popen([sys.executable, "-c", script, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=clean_env(tmp_path)) for _ in range(n)]


def finish(children):
    for c in children:
        c.stdin.close()
    for c in children:
        c.wait(timeout=60)


def open_at_once(children, path):
    """Hands `path` to every child at once; returns the refusals."""
    for c in children:
        c.stdin.write(f"{path}\n")
        c.stdin.flush()
    answers = [c.stdout.readline().strip() for c in children]
    return [a for a in answers if a != "ok"]


def schema(path):
    """Version, objects and every table's columns of an intact file."""
    con = sqlite3.connect(str(path))
    try:
        version = con.execute("PRAGMA user_version").fetchone()[0]
        objects = con.execute("SELECT type, name FROM sqlite_master ORDER BY name").fetchall()
        columns = {name: sorted(con.execute(f"PRAGMA table_info({name})").fetchall(), key=lambda c: c[1])
                   for kind, name in objects if kind == "table"}
        assert con.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    finally:
        con.close()
    return version, objects, columns


def test_simultaneous_first_opens_all_succeed_with_one_schema(tmp_path):
    reference = tmp_path / "reference.db"
    quorvel.Quorvel(str(reference))
    children = spawn(OPENER, tmp_path)
    try:
        refusals = []
        for round in range(6):
            path = tmp_path / f"fresh{round}.db"
            refusals += open_at_once(children, path)
            assert schema(path) == schema(reference)
    finally:
        finish(children)
    assert refusals == []


def test_simultaneous_upgrades_all_succeed_with_one_schema(tmp_path):
    reference = tmp_path / "reference.db"
    quorvel.Quorvel(str(reference))
    children = spawn(OPENER, tmp_path)
    try:
        refusals = []
        for round in range(6):
            # A version-15 file: the ladder rebuilds causal_edges and adds
            # the later columns and tables.
            path = tmp_path / f"legacy{round}.db"
            q = quorvel.Quorvel(str(path))
            q.record_decision("used Redis mutex", "deadlock under load", "caused", "concurrency")
            del q
            con = sqlite3.connect(str(path))
            con.execute("DROP TABLE chunk_embeddings")
            con.execute("ALTER TABLE causal_edges DROP COLUMN influenced_by")
            con.execute("ALTER TABLE causal_edges DROP COLUMN bias_flag")
            con.execute("PRAGMA user_version = 15")
            con.commit()
            con.close()
            refusals += open_at_once(children, path)
            assert schema(path) == schema(reference)
    finally:
        finish(children)
    assert refusals == []


# Opens the memory, waits for "go", records its decisions and prints how many
# were refused (each refusal also on standard error).
WRITER = r"""
import sys, quorvel
path, tag, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
q = quorvel.Quorvel(path)
print("ready", flush=True)
sys.stdin.readline()
refused = 0
for i in range(count):
    out = q.record_decision(f"{tag} picked option {i}", f"{tag} saw result {i}", "caused", "load")
    if not out.startswith("✅"):
        refused += 1
        print(out, file=sys.stderr, flush=True)
print(refused, flush=True)
"""


def test_processes_writing_in_the_same_second_lose_no_decision(tmp_path):
    # Every process seeds its chunk-id counter from the same stored count, so
    # writers in the same second start on the same ids.
    path = tmp_path / "m.db"
    quorvel.Quorvel(str(path))
    writers, per_writer = 4, 100
    children = [subprocess.Popen([sys.executable, "-c", WRITER, str(path), f"w{n}", str(per_writer)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=clean_env(tmp_path)) for n in range(writers)]
    try:
        assert [c.stdout.readline().strip() for c in children] == ["ready"] * writers
        for c in children:
            c.stdin.write("go\n")
            c.stdin.flush()
        refused = [int(c.stdout.readline()) for c in children]
        errors = [c.stderr.read() for c in children]
    finally:
        finish(children)
    assert refused == [0] * writers, errors
    con = sqlite3.connect(str(path))
    try:
        assert con.execute("SELECT COUNT(*) FROM causal_edges").fetchone()[0] == writers * per_writer
        assert con.execute("SELECT COUNT(*) FROM chunks").fetchone()[0] == 2 * writers * per_writer
    finally:
        con.close()
