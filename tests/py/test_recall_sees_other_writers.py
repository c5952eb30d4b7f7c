"""A memory searched over and over without writes of its own still sees at
once what another process commits to its edges."""
import sqlite3
import subprocess
import sys

import quorvel

WRITER = "import sqlite3, sys\ncon = sqlite3.connect(sys.argv[1])\nwith con:\n    con.execute(sys.argv[2])\n"
MUTEX = '"used redis mutex" →(caused)→ "deadlock under load"'
LOCK = '"used redis mutex" →(enabled)→ "latency spiked"'


def other_process(db, sql):
    subprocess.run([sys.executable, "-c", WRITER, str(db), sql], check=True, timeout=60)


def quiet_searches(q, query):
    """The last of enough searches in a row, with nothing but their own
    bookkeeping committed, for the memory to keep what it can of the store."""
    for _ in range(80):
        out = q.search_memory(query)
    return out


def test_retire_revive_and_delete_by_another_process_reach_the_next_search(tmp_path):
    db = tmp_path / "m.db"
    q = quorvel.Quorvel(str(db))
    del q  # creates the schema
    con = sqlite3.connect(str(db))
    with con:
        for cid, text in (("d1", "used redis mutex"), ("o1", "deadlock under load"), ("o2", "latency spiked")):
            con.execute("INSERT INTO chunks(id, text, created_at) VALUES (?, ?, 1)", (cid, text))
        con.execute("INSERT INTO causal_edges(from_id, to_id, relation, confidence, event_time, discovered_at)"
                    " VALUES ('d1', 'o1', 'caused', 0.9, 1, 1)")
        con.execute("INSERT INTO causal_edges(from_id, to_id, relation, confidence, event_time, discovered_at)"
                    " VALUES ('d1', 'o2', 'enabled', 0.8, 2, 2)")
    con.close()

    q = quorvel.Quorvel(str(db))
    while not q.search_memory("redis mutex").startswith("[unified/spread]"):
        pass

    out = quiet_searches(q, "redis mutex")
    assert MUTEX in out and LOCK in out, out

    # Each change by another process reaches the next search, and the
    # searches after it keep to it: per change, what is shown and what is gone.
    steps = [
        ("UPDATE causal_edges SET valid_to = 5 WHERE id = 1", [LOCK], [MUTEX]),
        ("UPDATE causal_edges SET valid_to = NULL WHERE id = 1", [MUTEX, LOCK], []),
        ("DELETE FROM causal_edges WHERE id = 2", [MUTEX], [LOCK]),
        ("UPDATE chunks SET text = 'deadlock under heavy load' WHERE id = 'o1'",
         ['"used redis mutex" →(caused)→ "deadlock under heavy load"'], []),
    ]
    for sql, shown, gone in steps:
        other_process(db, sql)
        out = q.search_memory("redis mutex")
        assert all(s in out for s in shown) and not any(g in out for g in gone), (sql, out)
        assert quiet_searches(q, "redis mutex") == out, sql


def test_a_posting_written_by_another_process_seeds_the_next_search(tmp_path):
    db = tmp_path / "m.db"
    q = quorvel.Quorvel(str(db))
    for i in range(3):
        q.record_decision(f"used redis mutex {i}", f"deadlock under load {i}", "caused", "infra")
    while not q.search_memory("redis mutex").startswith("[unified/spread]"):
        pass
    quiet_searches(q, "redis mutex")
    assert "No memories found" in q.search_memory("zebra")

    other_process(db, "INSERT INTO bm25_index (token, chunk_id) SELECT 'zebra', from_id FROM causal_edges WHERE id = 2")
    out = q.search_memory("zebra")
    # Seeded by the new posting and spread over the graph, not found by the
    # keyword search that runs when nothing seeds.
    assert out.startswith("[unified/spread]"), out
    assert '"used redis mutex 1" →(caused)→ "deadlock under load 1"' in out, out


FRESH = ("import quorvel, sys\nq = quorvel.Quorvel(sys.argv[1])\n"
         "for query in sys.argv[2:]:\n    sys.stdout.write(q.search_causal(query=query) + '\\0')\n")
RECORD = ("import quorvel, sys\nq = quorvel.Quorvel(sys.argv[1])\n"
          "q.record_decision(sys.argv[2], sys.argv[3], 'caused', 'infra')\n")


def fresh_answers(db, queries):
    """What a process that opens the store now answers."""
    out = subprocess.run([sys.executable, "-c", FRESH, str(db), *queries], check=True, timeout=120,
                         capture_output=True, text=True).stdout
    return out.split("\0")[:-1]


def test_another_process_write_changes_the_next_keyword_answer(tmp_path):
    db = tmp_path / "m.db"
    q = quorvel.Quorvel(str(db))
    words = ["redis", "mutex", "deadlock", "cache", "latency", "queue"]
    for i in range(12):
        q.record_decision(f"used {words[i % 6]} {words[(i + 1) % 6]} step{i}",
                          f"saw {words[(i + 2) % 6]} issue{i}", "caused", "infra" if i % 2 else "web")
    # Words in one or two chunks (every live edge is the corpus), in three
    # or more (the edges at those chunks), in none, and repeated; no query is
    # part of a text, so none seeds the graph and each is answered by the
    # keyword search.
    queries = ["step3 issue7", "issue7 step3 nothing", "cache redis", "redis step3 deadlock", "nothing here",
               "queue queue latency"]

    def ours():
        # Repeated, so that what the store keeps between searches answers.
        first = [q.search_causal(query=query) for query in queries]
        assert all(a.startswith("[bm25") for a in first), first
        for _ in range(3):
            assert [q.search_causal(query=query) for query in queries] == first
        return first

    ours()
    changes = [
        ("a new decision", lambda: subprocess.run(
            [sys.executable, "-c", RECORD, str(db), "used redis redis mutex step3", "deadlock issue7"],
            check=True, timeout=120)),
        ("a retired edge", lambda: other_process(db, "UPDATE causal_edges SET valid_to = 9 WHERE id = 4")),
        ("that edge brought back", lambda: other_process(db, "UPDATE causal_edges SET valid_to = NULL WHERE id = 4")),
        # Its decision chunk is then at no live edge.
        ("a decision reusing the text of a retired one", lambda: (
            other_process(db, "UPDATE causal_edges SET valid_to = 9 WHERE id = 2"),
            subprocess.run([sys.executable, "-c", RECORD, str(db), "used mutex deadlock step1", "queue step3 redis"],
                           check=True, timeout=120))),
    ]
    for what, change in changes:
        before = ours()
        change()
        want = fresh_answers(db, queries)
        assert want != before, what
        assert ours() == want, what


EDIT = ("import sqlite3, sys\ncon = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
        "con.execute('BEGIN')\nfor sql in sys.argv[2:]:\n    con.execute(sql)\ncon.execute('COMMIT')\n")
FRESH_TAGGED = ("import json, quorvel, sys\nq = quorvel.Quorvel(sys.argv[1])\n"
                "for tag, query in json.loads(sys.argv[2]):\n"
                "    sys.stdout.write(q.search_causal(task_tag=tag, query=query) + '\\0')\n")


def test_another_programs_edit_in_place_changes_the_next_keyword_answer(tmp_path):
    """Another program rewrites an outcome's text (with the postings of its
    new words) or an edge's task tag in place: the next keyword answers of a
    memory searched all along are those of a process that opens it then."""
    import json

    db = tmp_path / "m.db"
    q = quorvel.Quorvel(str(db))
    words = ["redis", "mutex", "deadlock", "cache", "latency", "queue"]
    for i in range(12):
        q.record_decision(f"used {words[i % 6]} {words[(i + 1) % 6]} step{i}",
                          f"saw {words[(i + 2) % 6]} issue{i}", "caused", "red" if i % 2 else "web")
    # No query is part of a text, so each is answered by the keyword search.
    queries = [[None, "cache redis"], [None, "step3 issue7"], ["red", "cache redis"], ["blue", "cache redis"],
               [None, "giraffe zebra"]]

    def ours():
        first = [q.search_causal(task_tag=tag, query=query) for tag, query in queries]
        assert all(a.startswith("[bm25") for a in first), first
        for _ in range(3):
            assert [q.search_causal(task_tag=tag, query=query) for tag, query in queries] == first
        return first

    def fresh():
        out = subprocess.run([sys.executable, "-c", FRESH_TAGGED, str(db), json.dumps(queries)], check=True,
                             timeout=120, capture_output=True, text=True).stdout
        return out.split("\0")[:-1]

    edits = [
        ("an outcome's text, with the postings of its new words", [
            "UPDATE chunks SET text = 'saw zebra giraffe cache issue13'"
            " WHERE id = (SELECT to_id FROM causal_edges WHERE id = 3)",
            "INSERT OR IGNORE INTO bm25_index (token, chunk_id) SELECT t.token, ce.to_id FROM causal_edges ce,"
            " (SELECT 'zebra' AS token UNION SELECT 'giraffe' UNION SELECT 'cache' UNION SELECT 'issue13') t"
            " WHERE ce.id = 3",
        ]),
        ("an edge retagged from red to blue", ["UPDATE causal_edges SET task_tag = 'blue' WHERE id = 2"]),
    ]
    ours()
    for what, sqls in edits:
        before = ours()
        subprocess.run([sys.executable, "-c", EDIT, str(db), *sqls], check=True, timeout=60)
        want = fresh()
        assert want != before, what
        assert ours() == want, what
