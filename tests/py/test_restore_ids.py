"""Ids across `sleep --restore`: an id the live database handed out before
the restore names afterwards the lesson it was handed out for, or nothing,
for causal edges (`invalidate_decision`) and pattern edges
(`invalidate_pattern`), though the consolidated copy numbered lessons of its
own meanwhile. A database file that holds no store yet handed out no id."""
import re
import shutil
import sqlite3

import pytest

import quorvel

from qv_cli_util import clean_env
from qv_ids_util import command, edge_lessons, memory, pair, pattern_lessons, record  # noqa: F401


def test_every_id_the_live_file_handed_out_names_its_own_lesson_or_nothing_after_a_restore(memory):
    env, db, q = memory
    pair(q, "a")
    made = command(env, db, "sleep", "--immutable").stdout
    copy = re.search(r"consolidated store: (.+)\n", made).group(1)
    # The copy goes on too, through commands run on it: lessons and a cycle.
    on_copy = quorvel.Quorvel(copy)
    pair(on_copy, "x")
    del on_copy
    command(env, copy, "sleep")
    # The live file goes on: two decisions and a cycle of its own.
    pair(q, "b")
    command(env, db, "sleep")
    held_edges, held_patterns = edge_lessons(db), pattern_lessons(db)
    restored_edges, restored_patterns = edge_lessons(copy), pattern_lessons(copy)
    # The two files numbered different lessons alike: the fault needs both.
    assert any(held_edges[i] != e for i, e in restored_edges.items() if i in held_edges), (held_edges, restored_edges)
    assert any(held_patterns[i] != p for i, p in restored_patterns.items() if i in held_patterns), (
        held_patterns, restored_patterns)

    command(env, db, "sleep", "--restore", copy)

    live_edges, live_patterns = edge_lessons(db), pattern_lessons(db)
    assert sorted(live_edges.values()) == sorted(restored_edges.values())
    assert sorted(live_patterns.values()) == sorted(restored_patterns.values())
    for i, lesson in held_edges.items():
        assert live_edges.get(i, lesson) == lesson, f"edge #{i} was {lesson}, now names {live_edges[i]}"
    for i, lesson in held_patterns.items():
        assert live_patterns.get(i, lesson) == lesson, f"pattern #{i} was {lesson}, now names {live_patterns[i]}"
    # An agent holding the ids: each retires its own lesson or finds nothing.
    for i, (decision, outcome, relation, _) in held_edges.items():
        own = f"\"{decision}\" \u2192({relation})\u2192 \"{outcome}\""
        answer = q.invalidate_decision(i)
        assert answer == f"\u274c Edge #{i} not found." or answer.startswith(
            (f"\u2705 Invalidated edge #{i}: {own}", f"\u274c Edge #{i} was already invalidated: {own}")), answer
    for i, (first, second, relation) in held_patterns.items():
        own = f"\"{first}\" --[{relation}]--> \"{second}\""
        answer = q.invalidate_pattern(i)
        assert answer == f"\u274c Pattern edge #{i} not found." or answer.startswith(
            (f"\u2705 Invalidated pattern edge #{i}: {own}",
             f"\u274c Pattern edge #{i} was already invalidated: {own}")), answer
    # New lessons take ids above every id either file handed out.
    assert record(q, "after decision", "after outcome") > max([*held_edges, *restored_edges])


@pytest.mark.parametrize("replace", ["checkout", "restore"])
def test_an_empty_database_file_handed_out_no_id_and_takes_the_content(memory, tmp_path, replace):
    env, db, q = memory
    pair(q, "a")
    command(env, db, "commit", "-m", "a")
    empty = tmp_path / "empty.db"
    empty.write_bytes(b"")
    if replace == "checkout":
        shutil.copytree(f"{db}.qv", f"{empty}.qv")
        command(env, empty, "checkout", "HEAD")
    else:
        command(env, empty, "sleep", "--restore", str(db))
    assert edge_lessons(empty) == edge_lessons(db)


def damage_a_lesson_page(db):
    """Folds the log into `db` and breaks one leaf page of causal_edges in
    the middle of the table: the schema still reads, a scan of the table
    does not."""
    con = sqlite3.connect(db)
    try:
        con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        size = con.execute("PRAGMA page_size").fetchone()[0]
        pages = [r[0] for r in con.execute(
            "SELECT pageno FROM dbstat WHERE name = 'causal_edges' AND pagetype = 'leaf' ORDER BY pageno")]
    finally:
        con.close()
    assert len(pages) >= 3, pages
    with open(db, "r+b") as f:
        f.seek((pages[len(pages) // 2] - 1) * size)
        f.write(b"\xff" * 8)


@pytest.mark.parametrize("replace", ["checkout", "restore"])
def test_a_live_file_whose_lesson_rows_are_damaged_takes_the_content(tmp_path, monkeypatch, replace):
    monkeypatch.setenv("QUORVEL_NO_LLM_POLARITY", "1")
    env, db = clean_env(tmp_path), tmp_path / "damaged.db"
    # Closed before the damage: a second SQLite in this process (the test's
    # own reads and writes) would drop the module's file locks.
    q = quorvel.Quorvel(str(db))
    for i in range(400):
        record(q, f"decision number {i} of the damaged store", f"outcome number {i}")
    del q
    command(env, db, "commit", "-m", "all")
    made = command(env, db, "sleep", "--immutable").stdout
    copy = re.search(r"consolidated store: (.+)\n", made).group(1)
    whole = edge_lessons(db)
    damage_a_lesson_page(db)
    with pytest.raises(sqlite3.DatabaseError):
        edge_lessons(db)

    if replace == "checkout":
        command(env, db, "checkout", "HEAD")
    else:
        command(env, db, "sleep", "--restore", copy)

    assert sorted(edge_lessons(db).values()) == sorted(whole.values())
    con = sqlite3.connect(db)
    try:
        assert con.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    finally:
        con.close()
