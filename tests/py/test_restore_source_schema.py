"""`sleep --restore` installs a consolidated store only when its tables have
the form this system reads and writes: a copy that lost a column is refused
and nothing changes; a copy that `refute --store` graded is installed."""
import sqlite3

from qv_cli_util import NOW, Rows, clean_env, fold, run


def store(env, db, edges):
    assert run(env, "migrate", "--db", str(db)).returncode == 0
    rows = Rows(db)
    for k in range(edges):
        rows.edge(decision=f"decision {k}", outcome=f"outcome {k}", t=NOW + k)
    rows.close()
    fold(db)


def copy_of(db, copy):
    con = sqlite3.connect(db)
    con.execute("VACUUM INTO ?", (str(copy),))
    con.close()


def listing(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


def test_a_copy_that_lost_a_column_is_refused_and_nothing_changes(tmp_path):
    env = clean_env(tmp_path)
    db = tmp_path / "live.db"
    store(env, db, 5)
    copy = tmp_path / "live.consolidated-20250301_141500"
    copy_of(db, copy)
    con = sqlite3.connect(copy)
    con.execute("ALTER TABLE causal_edges DROP COLUMN bias_flag")
    con.close()
    before = listing(tmp_path)
    content, copied = db.read_bytes(), copy.read_bytes()
    r = run(env, "sleep", "--restore", str(copy), "--db", str(db))
    assert r.returncode == 1, r.stdout + r.stderr
    assert f"{copy} is not a store of schema version 19: table causal_edges has no column bias_flag\n" in r.stderr
    assert r.stdout == ""
    assert listing(tmp_path) == before
    assert db.read_bytes() == content and copy.read_bytes() == copied


def test_a_copy_graded_by_refute_is_installed(tmp_path):
    env = clean_env(tmp_path)
    db = tmp_path / "live.db"
    store(env, db, 2)
    copy = tmp_path / "graded.db"
    store(env, copy, 4)
    graded = run(dict(env, QUORVEL_DB=str(copy)), "refute", "--store")
    assert graded.returncode == 0, graded.stderr
    con = sqlite3.connect(copy)
    assert {"refutation_grade", "refutation_detail"} <= {r[1] for r in con.execute("PRAGMA table_info(causal_edges)")}
    con.close()
    r = run(env, "sleep", "--restore", str(copy), "--db", str(db))
    assert r.returncode == 0, r.stderr
    assert f"Restored consolidated store: {copy} → {db}\n" in r.stdout
    con = sqlite3.connect(db)
    assert con.execute("SELECT COUNT(*) FROM causal_edges").fetchone()[0] == 4
    con.close()
