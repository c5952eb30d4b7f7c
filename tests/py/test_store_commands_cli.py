"""`quorvel stats`, `migrate` and `restore` end to end on store files."""
import os
import sqlite3

import pytest

from qv_cli_util import NOW, Rows, clean_env, run

RESTORE_USAGE = "Usage: quorvel restore <edge_id> [--db <PATH>]"


@pytest.fixture
def env(tmp_path):
    return clean_env(tmp_path)


def migrated(env, path):
    assert run(env, "migrate", "--db", str(path)).returncode == 0
    return Rows(path)


def at_version(path, version):
    con = sqlite3.connect(path)
    con.execute(f"PRAGMA user_version = {version}")
    con.close()
    return path.read_bytes()


def kib(path):
    """The size of the file at `path` as stats shows one from 1 KiB to 1 MiB."""
    size = path.stat().st_size
    assert 1024 <= size < 1024 * 1024
    return f"{size / 1024:.1f} KiB"


# The database the open makes is shown at its size, which is the file's once
# the command has ended.
@pytest.mark.parametrize("before", [None, b""], ids=["no file", "an empty file"])
def test_stats_on_a_new_path(env, tmp_path, before):
    path = tmp_path / "new.db"
    if before is not None:
        path.write_bytes(before)
    r = run(env, "stats", "--db", str(path))
    assert r.returncode == 0, r.stderr
    assert r.stdout == (
        f"quorvel stats \u2014 {path}\n"
        f"  file: {kib(path)} \u00b7 schema v19\n"
        "\n"
        "  chunks:            0  (q_value 0.50\u20130.50, avg 0.500; 0 tuned by consolidation)\n"
        "  causal edges:      0 active \u00b7 0 invalidated\n"
        "  facts:             0 active \u00b7 0 superseded/invalidated\n"
        "  meta edges:        0\n"
        "  co-occurrence:     0\n"
        "  edge embeddings:   0\n"
        "\n"
        "  context edges:     0 (v14 abduction substrate)\n"
        "  fork pairs:        0 (same-context natural experiments)\n")


def test_stats_figures(env, tmp_path):
    path = tmp_path / "s.db"
    rows = migrated(env, path)
    for k in range(3):
        rows.edge(outcome=f"o{k}", tag="ci")
    rows.edge(outcome="untagged", tag=None, relation="enabled")
    rows.edge(outcome="gone", valid_to=NOW)
    rows.con.execute("UPDATE chunks SET q_value = 0.502 WHERE id = 'o0'")
    rows.con.execute("UPDATE chunks SET q_value = 0.5005 WHERE id = 'o1'")
    rows.con.execute("INSERT INTO agent_facts (key, value, scope, created_at, updated_at)"
                     " VALUES ('k', 'v', 'project:a-very-long-scope', 1, 1)")
    for k in range(12):
        rows.prediction(resolved=True, correct=None if k < 3 else (1 if k < 9 else 0))
    rows.prediction(resolved=False)
    rows.close()
    out = run(env, "stats", "--db", "ignored.db", "--db", str(path)).stdout
    assert out.startswith(f"quorvel stats \u2014 {path}\n")
    assert "; 1 tuned by consolidation)\n" in out
    assert "  causal edges:      4 active \u00b7 1 invalidated\n      caused         3\n      enabled        1\n" in out
    assert "      project:a-very-long-scope 1\n" in out
    assert "  top task tags:     ci (3), untagged (1)\n" in out
    assert "  latest memory:     2023-11-14 22:13:20 UTC\n" in out
    assert out.endswith("  predictions:       12 resolved (67% accuracy, 3 ambiguous) \u00b7 1 pending\n")


@pytest.mark.parametrize("resolved,open_,line", [
    (12, 0, "  predictions:       12 resolved (n/a accuracy, 12 ambiguous) \u00b7 0 pending\n"),
    (0, 2, "  predictions:       0 resolved \u00b7 2 pending\n"),
])
def test_stats_prediction_lines(env, tmp_path, resolved, open_, line):
    path = tmp_path / "p.db"
    rows = migrated(env, path)
    for _ in range(resolved):
        rows.prediction(resolved=True)
    for _ in range(open_):
        rows.prediction(resolved=False)
    rows.close()
    assert run(env, "stats", "--db", str(path)).stdout.endswith(line)


def test_stats_file_size_is_read_before_opening(env, tmp_path):
    kib = tmp_path / "kib.db"
    con = sqlite3.connect(kib)
    con.execute("PRAGMA page_size = 1024")
    con.execute("PRAGMA application_id = 7")  # writes the first page only
    con.close()
    assert kib.stat().st_size == 1024
    assert "  file: 1.0 KiB \u00b7 schema v19\n" in run(env, "stats", "--db", str(kib)).stdout

    mib = tmp_path / "mib.db"
    rows = migrated(env, mib)
    rows.con.execute("CREATE TABLE pad (b BLOB)")
    rows.con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    rows.con.execute("INSERT INTO pad VALUES (zeroblob(?))", (5 * 1024 * 1024 - mib.stat().st_size - 16384,))
    rows.con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    rows.close()
    assert abs(mib.stat().st_size - 5 * 1024 * 1024) < 0.04 * 1024 * 1024
    assert "  file: 5.0 MiB \u00b7 schema v19\n" in run(env, "stats", "--db", str(mib)).stdout


@pytest.mark.parametrize("words,err", [
    (["extra"], "unknown flag: extra\nUsage: quorvel stats [--db <PATH>]\n"),
    (["--db"], "--db requires a path\nUsage: quorvel stats [--db <PATH>]\n"),
])
def test_stats_refusals(env, words, err):
    r = run(env, "stats", *words)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", err)
    assert not os.path.exists(env["QUORVEL_DB"])


def test_migrate_creates_migrates_and_refuses_a_newer_file(env, tmp_path):
    path = tmp_path / "a" / "b" / "m.db"
    r = run(env, "migrate", "--db", str(path))
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == f"=== Schema migration ===\nDB: {path}\nuser_version before: 0\nuser_version after:  19\n"
    again = run(env, "migrate", "--dry-run", "--db", str(path))
    assert again.stdout.endswith("user_version before: 19\nuser_version after:  19\n(already up to date)\n")

    # No release wrote 20 or 21: every version above 19 is newer.
    for version in (20, 21, 99):
        newer = tmp_path / f"newer{version}.db"
        before = at_version(newer, version)
        for command in ("migrate", "stats"):
            r = run(env, command, "--db", str(newer))
            assert (r.returncode, r.stdout, r.stderr) == (
                1, "", f"DB schema version {version} is newer than supported 19\n"), command
            assert newer.read_bytes() == before


def test_migrate_names_a_file_whatever_the_path_looks_like(env, tmp_path):
    # A URI-looking name would otherwise open a database that keeps nothing.
    r = run(env, "migrate", "--db", "file:m.db?mode=memory", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith("user_version before: 0\nuser_version after:  19\n")
    con = sqlite3.connect(tmp_path / "file:m.db?mode=memory")
    assert con.execute("PRAGMA user_version").fetchone() == (19,)
    con.close()


@pytest.mark.parametrize("words,err", [
    ([], RESTORE_USAGE),
    (["--db", "x.db"], RESTORE_USAGE),
    (["7x"], "edge id must be an integer, got: 7x"),
    (["+"], "edge id must be an integer, got: +"),
    (["9223372036854775808"], "edge id must be an integer, got: 9223372036854775808"),
    (["7", "8"], "unexpected argument: 8"),
    (["7", "--db"], "--db requires a path\n" + RESTORE_USAGE),
])
def test_restore_refusals(env, words, err):
    r = run(env, "restore", *words)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", err + "\n")
    assert not os.path.exists(env["QUORVEL_DB"])


def test_restore_brings_a_retired_edge_back_once(env, tmp_path):
    path = tmp_path / "r.db"
    rows = migrated(env, path)
    for k in range(6):
        rows.edge(outcome=f"filler {k}")
    seven = rows.edge(decision="use a mutex", outcome="deadlock", confidence=0.6, valid_to=NOW, superseded_by=3)
    assert seven == 7
    rows.close()

    r = run(env, "restore", "+7", "--db", str(path))
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == ('Restored edge 7: "use a mutex" \u2192 "deadlock" (caused) \u00b7 confidence 0.60\n'
                        "The old lesson is live again and will surface in searches.\n")
    con = sqlite3.connect(path)
    assert con.execute("SELECT valid_to, superseded_by FROM causal_edges WHERE id = 7").fetchone() == (None, None)
    con.close()

    for words in (["7", "--db", str(path)], ["-7", "--db", str(path)]):
        r = run(env, "restore", *words)
        ident = words[0]
        assert (r.returncode, r.stdout) == (0, "")
        assert r.stderr == f"Edge {ident} was not superseded (or does not exist) \u2014 nothing to restore.\n"
