"""The `embed` backfill end to end: edges and facts written into a store
file, the installed command run on it, vectors from the fake embeddings
endpoint."""
import json
import sqlite3
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from fake_endpoints import FakeEndpoints  # noqa: E402
from qv_cli_util import Rows, clean_env, model_env, run  # noqa: E402

USAGE = "Usage: quorvel embed [--db <PATH>] [--limit N] [--facts]"


@pytest.fixture
def fake():
    with FakeEndpoints(dim=4) as f:
        yield f


def env_for(tmp_path, fake=None, via="EMBED"):
    e = model_env(tmp_path)
    e["QUORVEL_DB"] = str(tmp_path / "data" / "q.db")
    if fake is not None:
        e.update({f"QUORVEL_{via}_API": fake.base_url + "/v1", f"QUORVEL_{via}_KEY": "k"})
    return e


def store(tmp_path, edges=5, retired=(), facts=()):
    """A migrated store with `edges` live edges (ids from 1), some retired, and facts."""
    db = tmp_path / "e.db"
    assert run(clean_env(tmp_path), "migrate", "--db", str(db)).returncode == 0
    r = Rows(db)
    for k in range(1, edges + 1):
        r.edge(f"decision {k}", f"outcome {k} ✓", valid_to=1 if k in retired else None)
    for key, value in facts:
        r.con.execute("INSERT INTO agent_facts (key, value, scope, source, confidence, created_at, updated_at)"
                      " VALUES (?, ?, 'user', 'test', 0.8, 1, 1)", (key, value))
    r.close()
    return db


def vectors(db, table="edge_embeddings", column="edge_id"):
    con = sqlite3.connect(db)
    try:
        return [row[0] for row in con.execute(f"SELECT {column} FROM {table} ORDER BY {column}")]
    finally:
        con.close()


def test_limit_takes_the_lowest_ids_and_a_rerun_the_next(tmp_path, fake):
    db = store(tmp_path, edges=5)
    e = env_for(tmp_path, fake)
    r = run(e, "embed", "--db", str(db), "--limit", "2")
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f"Embedder: text-embedding-3-small @ {fake.base_url}/v1\n"
                        "Embedding 2 edge(s)...\n  [1/2] edge 1 ✓\n  [2/2] edge 2 ✓\n"
                        "\n=== Embed backfill complete ===\n  success: 2\n  failed:  0\n")
    assert [json.loads(q["body"]) for q in fake.requests("embeddings")] == [
        {"model": "text-embedding-3-small", "input": "decision 1 outcome 1 ✓"},
        {"model": "text-embedding-3-small", "input": "decision 2 outcome 2 ✓"}]
    assert vectors(db) == [1, 2]
    again = run(e, "embed", "--db", str(db), "--limit", "+2")
    assert "  [1/2] edge 3 ✓\n  [2/2] edge 4 ✓\n" in again.stdout
    assert vectors(db) == [1, 2, 3, 4]


@pytest.mark.parametrize("limit, embedded", [("0", [1, 2, 3, 4]), ("+3", [1, 2, 3]), ("1", [1])])
def test_limit_zero_is_no_limit_and_retired_edges_are_never_embedded(tmp_path, fake, limit, embedded):
    db = store(tmp_path, edges=5, retired={2})
    r = run(env_for(tmp_path, fake), "embed", "--db", str(db), "--limit", limit)
    assert r.returncode == 0, r.stderr
    assert vectors(db) == [k if k < 2 else k + 1 for k in embedded]


def test_facts_follow_the_edges_and_share_the_counters(tmp_path, fake):
    db = store(tmp_path, edges=1, facts=[("editor", "vim"), ("tech_stack", "rust, ünïcode")])
    fake.script({"path": "embeddings", "match": [], "status": 503})  # the edge's request
    r = run(env_for(tmp_path, fake, via="LLM"), "embed", "--facts", "--db", str(db))
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith(
        "Embedding 1 edge(s)...\n  [1/1] edge 1 embed failed: Embedding API returned status 503 Service Unavailable\n"
        "\nEmbedding 2 fact(s)...\n  [1/2] fact 1 ✓\n  [2/2] fact 2 ✓\n"
        "\n=== Embed backfill complete ===\n  success: 2\n  failed:  1\n")
    assert [json.loads(q["body"])["input"] for q in fake.requests("embeddings")][1:] == [
        "editor vim", "tech_stack rust, ünïcode"]
    con = sqlite3.connect(db)
    assert con.execute("SELECT fact_id, model, length(vector) FROM agent_facts_embeddings").fetchall() == [
        (1, "text-embedding-3-small", 16), (2, "text-embedding-3-small", 16)]
    assert con.execute("SELECT DISTINCT embedding_model FROM agent_facts").fetchall() == [("text-embedding-3-small",)]
    con.close()
    rerun = run(env_for(tmp_path, fake), "embed", "--facts", "--db", str(db))
    assert "  [1/1] edge 1 ✓\nNo valid facts missing embeddings.\n" in rerun.stdout


def test_a_store_without_gaps_embeds_nothing(tmp_path, fake):
    db = store(tmp_path, edges=0)
    r = run(env_for(tmp_path, fake), "embed", "--db", str(db))
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith("No valid edges missing embeddings.\n"
                             "\n=== Embed backfill complete ===\n  success: 0\n  failed:  0\n")
    assert fake.requests() == []


def test_an_endpoint_failing_every_request_counts_every_item(tmp_path, fake):
    db = store(tmp_path, edges=3)
    fake.script({"path": "embeddings", "status": 401, "repeat": True})
    r = run(env_for(tmp_path, fake), "embed", "--db", str(db))
    assert r.returncode == 0
    assert r.stdout.count("embed failed: Embedding API returned status 401 Unauthorized\n") == 3
    assert r.stdout.endswith("  success: 0\n  failed:  3\n")
    assert vectors(db) == []


def test_a_full_size_vector_is_stored_as_four_bytes_a_component(tmp_path):
    db = store(tmp_path, edges=1)
    with FakeEndpoints(dim=1536) as big:
        r = run(env_for(tmp_path, big), "embed", "--db", str(db))
    assert r.returncode == 0, r.stderr
    con = sqlite3.connect(db)
    assert con.execute("SELECT length(vector) FROM edge_embeddings").fetchall() == [(6144,)]
    con.close()


@pytest.mark.parametrize("words, message", [
    (["--limit", "-1"], "--limit must be a positive integer, got: -1"),
    (["--limit", "x"], "--limit must be a positive integer, got: x"),
    (["--limit"], f"--limit requires a number\n{USAGE}"),
    (["--db"], f"--db requires a path\n{USAGE}"),
    (["q.db"], f"unknown flag: q.db\n{USAGE}"),
])
def test_refused_options_stop_before_anything_is_opened(tmp_path, fake, words, message):
    r = run(env_for(tmp_path, fake), "embed", *words)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", message + "\n")
    assert not (tmp_path / "data").exists()


def test_without_an_endpoint_no_database_is_created(tmp_path):
    r = run(env_for(tmp_path), "embed")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == ("Embedding not configured. Set:\n"
                        "  QUORVEL_EMBED_API   (default: QUORVEL_LLM_API)\n"
                        "  QUORVEL_EMBED_KEY   (default: QUORVEL_LLM_KEY)\n"
                        "  QUORVEL_EMBED_MODEL (default: text-embedding-3-small)\n"
                        "  Or rebuild with --features local-embed for offline ONNX embedding.\n")
    assert not (tmp_path / "data").exists()
