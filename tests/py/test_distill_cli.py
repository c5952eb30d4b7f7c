"""The `distill` command end to end: session files written here, the
installed command run on them, the memory extractor and the embeddings
answered by the local fake endpoints."""
import json
import os
import sqlite3
import sys
from pathlib import Path

import pytest

import quorvel

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from fake_endpoints import FakeEndpoints  # noqa: E402
from qv_cli_util import model_env, run  # noqa: E402

USAGE_HEAD = "Usage: quorvel distill <session.json|session-dir> [--dry-run]\n"
NO_LLM = "No LLM configured. Set QUORVEL_LLM_API + QUORVEL_LLM_KEY (or DEEPSEEK_API_KEY)\n"


@pytest.fixture
def fake():
    with FakeEndpoints(dim=4) as f:
        yield f


def env_for(tmp_path, fake=None):
    """model_env whose default database sits in a directory not yet made."""
    e = model_env(tmp_path, fake)
    e["QUORVEL_DB"] = str(tmp_path / "data" / "q.db")
    return e


def session(path, turns, date="2026-03-01", **extra):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps({"date": date, "turns": turns, **extra}, ensure_ascii=False), encoding="utf-8")
    return path


def items(*entries):
    """A chat reply of the memory extractor: one item per (kind, text[, supersedes])."""
    out = []
    for kind, text, *rest in entries:
        item = {"kind": kind, "text": text}
        if rest:
            item["supersedes"] = rest[0]
        out.append(item)
    return json.dumps(out)


def conversation(request):
    """The user message of a chat request."""
    return [m for m in json.loads(request["body"])["messages"] if m["role"] == "user"][-1]["content"]


def rows(db, sql, *args):
    con = sqlite3.connect(db)
    try:
        return con.execute(sql, args).fetchall()
    finally:
        con.close()


# --- arguments --------------------------------------------------------------

@pytest.mark.parametrize("words, code, stderr", [
    (["a.json", "--mode", "recurrence", "--dry-run"], 1, "unknown flag: --dry-run\n"),
    (["a.json", "--db", "x.db"], 2, "Unrecognized argument(s): --db, x.db\n"),
    (["a.json", "b.json"], 2, "Unrecognized argument(s): b.json\n"),
    (["a.json", "--mode"], 1, "missing value for --mode\n"),
    (["--mode", "eager", "a.json"], 1,
     "--mode must be recurrence|batch (eager is the default mode), got: eager\n"),
    (["a.json", "--threshold", "0.5"], 2, "Unrecognized argument(s): --threshold, 0.5\n"),
    (["--mode", "batch", "--threshold", "abc"], 1, "invalid float literal\n"),
    (["--mode", "batch", "--threshold", ""], 1, "cannot parse float from empty string\n"),
    (["--threshold", "0.5", "--mode", "recurrence", "--db"], 1, "missing value for --db\n"),
])
def test_refused_arguments_stop_before_the_database(tmp_path, fake, words, code, stderr):
    r = run(env_for(tmp_path, fake), "distill", *words)
    assert (r.returncode, r.stdout, r.stderr) == (code, "", stderr)
    assert not (tmp_path / "data").exists()
    assert fake.requests() == []


def test_no_path_prints_the_usage(tmp_path, fake):
    r = run(env_for(tmp_path, fake), "distill", "--dry-run")
    assert r.returncode == 1
    assert r.stderr.startswith(USAGE_HEAD + '  Session file: {"date": "YYYY-MM-DD", "turns": [[speaker, message], ...]}\n'
                               "\nRequired env:\n  QUORVEL_LLM_API   (e.g. ")
    assert r.stderr.endswith(")\n  QUORVEL_LLM_KEY   (or DEEPSEEK_API_KEY)\n")


@pytest.mark.parametrize("words", [
    ["s.json"], ["s.json", "--dry-run"], ["--mode", "recurrence", "s.json"], ["--mode", "batch"],
])
def test_without_a_model_nothing_is_created(tmp_path, words):
    session(tmp_path / "s.json", [["user", "hi"]])
    db = tmp_path / "own" / "q.db"
    if "--mode" in words:
        words = [*words, "--db", str(db)]
    r = run(env_for(tmp_path), "distill", *words, cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", NO_LLM)
    assert not (tmp_path / "data").exists() and not db.parent.exists()


# --- eager mode -------------------------------------------------------------

def test_a_directory_runs_its_json_files_in_name_order(tmp_path, fake):
    d = tmp_path / "sessions"
    for name in ["b.json", "a.json", "c.JSON", ".json", "notes.txt"]:
        session(d / name, [["user", f"this is {name}"]])
    r = run(env_for(tmp_path, fake), "distill", str(d))
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f"{d}/a.json: nothing worth remembering\n{d}/b.json: nothing worth remembering\n"
                        "\n=== Distill complete ===\nSessions: 0/2 distilled\n"
                        "Facts recorded: 0 (outdated retired: 0)\nEpisodes recorded: 0\n")
    asked = [conversation(q) for q in fake.requests("chat")]
    assert [a.split("\n")[-2] for a in asked] == ["user: this is a.json", "user: this is b.json"]


def test_a_missing_path_is_one_unreadable_session(tmp_path, fake):
    r = run(env_for(tmp_path, fake), "distill", "missing.json", cwd=tmp_path)
    assert r.returncode == 0
    assert r.stderr.startswith("⚠️ missing.json: ")
    assert r.stdout.endswith("Sessions: 0/1 distilled\nFacts recorded: 0 (outdated retired: 0)\n"
                             "Episodes recorded: 0\n")


def test_an_empty_directory_has_no_session_files(tmp_path, fake):
    (tmp_path / "empty").mkdir()
    r = run(env_for(tmp_path, fake), "distill", str(tmp_path / "empty"))
    assert (r.returncode, r.stderr) == (1, f"No .json session files found at {tmp_path / 'empty'}\n")
    assert not (tmp_path / "data").exists()


@pytest.mark.parametrize("body, warning, said", [
    # Both turn forms; speakers that are not strings read as "user", messages as "".
    ({"date": "2026-03-01", "turns": [["ユーザー", "héllo → 世界"], [1, "hi"], ["bob", None],
                                      {"message": "only a message"}, {"speaker": "ann", "extra": 1}]},
     None, ["ユーザー: héllo → 世界", "user: hi", "bob: ", "user: only a message", "ann: "]),
    ({"date": "2026-03-01", "turns": [["one element"], "bare", ["a", "kept"], 7, None, True,
                                      ["b", "kept too"], [], {"speaker": "c", "message": "ok"}, ["d", "end"]]},
     "skipped 6 malformed turn(s)", ["a: kept", "b: kept too", "c: ok", "d: end"]),
    # Three malformed turns of ten leave a session of seven.
    ({"date": "2026-03-01", "turns": [[i] if i % 3 == 1 else ["x", f"turn {i}"] for i in range(10)]},
     "skipped 3 malformed turn(s)", [f"x: turn {i}" for i in range(10) if i % 3 != 1]),
    ({"date": "2026-03-01", "turns": []}, None, []),
])
def test_turns_are_read_and_malformed_ones_counted(tmp_path, fake, body, warning, said):
    path = tmp_path / "s.json"
    path.write_text(json.dumps(body, ensure_ascii=False), encoding="utf-8")
    r = run(env_for(tmp_path, fake), "distill", str(path))
    assert r.returncode == 0
    assert r.stderr == (f"⚠️ {path}: {warning}\n" if warning else "")
    [asked] = fake.requests("chat")
    assert conversation(asked) == "Session date: 2026-03-01\n\nConversation:\n" + "".join(
        line + "\n" for line in said)


@pytest.mark.parametrize("text, error", [
    ('[{"date": "2026-03-01", "turns": []}]', "missing 'date'"),
    ('{"date": 20260301, "turns": []}', "missing 'date'"),
    ('{"turns": []}', "missing 'date'"),
    ('{"date": "2026-03-01", "turns": {"a": 1}}', "missing 'turns' array"),
    ('{"date": "2026-03-01"}', "missing 'turns' array"),
])
def test_files_without_date_or_turns_are_skipped(tmp_path, fake, text, error):
    (tmp_path / "bad.json").write_text(text)
    session(tmp_path / "good.json", [["user", "fine"]])
    r = run(env_for(tmp_path, fake), "distill", str(tmp_path))
    assert r.returncode == 0
    assert r.stderr == f"⚠️ {tmp_path / 'bad.json'}: {error}\n"
    assert f"{tmp_path / 'good.json'}: nothing worth remembering\n" in r.stdout
    assert "Sessions: 0/2 distilled\n" in r.stdout


def test_a_file_that_is_not_json_names_the_fault(tmp_path, fake):
    (tmp_path / "s.json").write_text('{"date": "2026-03-01", "turns": [')
    r = run(env_for(tmp_path, fake), "distill", str(tmp_path / "s.json"))
    assert r.returncode == 0
    assert r.stderr.startswith(f"⚠️ {tmp_path / 's.json'}: ") and "line 1" in r.stderr


OLD_FACTS = items(("fact", "indentation and tabs"), ("fact", "tabs spaces style formatting"),
                  ("fact", "Moved on from tabs indentation editor"), ("preference", "tabs indentation editor"))


@pytest.mark.parametrize("supersedes, retired", [
    ("tabs indentation editor", ["indentation and tabs"]),
    ("tabs", []),  # a single token retires nothing
])
def test_a_superseding_fact_retires_only_close_older_facts_of_its_key(tmp_path, fake, supersedes, retired):
    fake.script({"path": "chat", "match": "old habits", "content": OLD_FACTS},
                {"path": "chat", "match": "new habits",
                 "content": items(("fact", "spaces everywhere now", supersedes), ("lesson", "ask before reformatting"))})
    session(tmp_path / "s" / "1.json", [["user", "old habits"]])
    session(tmp_path / "s" / "2.json", [["user", "new habits"]])
    e = env_for(tmp_path, fake)
    r = run(e, "distill", str(tmp_path / "s"))
    assert r.returncode == 0, r.stderr
    assert (f"{tmp_path / 's' / '2.json'}: 2 item(s)\n  [fact] spaces everywhere now\n"
            "  [lesson] ask before reformatting\n") in r.stdout
    assert r.stdout.endswith(f"Sessions: 2/2 distilled\nFacts recorded: 5 (outdated retired: {len(retired)})\n"
                             "Episodes recorded: 1\n")
    db = e["QUORVEL_DB"]
    assert [v for (v,) in rows(db, "SELECT value FROM agent_facts WHERE valid_to IS NOT NULL")] == retired
    # Every written fact got its vector from the embeddings endpoint (key and text).
    assert rows(db, "SELECT COUNT(*) FROM agent_facts_embeddings") == [(5,)]
    assert rows(db, "SELECT DISTINCT embedding_model FROM agent_facts") == [("text-embedding-3-small",)]
    embedded = [json.loads(q["body"])["input"] for q in fake.requests("embeddings")]
    assert "fact indentation and tabs" in embedded and "preference tabs indentation editor" in embedded


def test_a_dry_run_prints_the_items_and_stores_nothing(tmp_path, fake):
    fake.script({"path": "chat", "content": items(("fact", "uses vim"), ("event", "moved to Zürich"))})
    path = session(tmp_path / "s.json", [["user", "notes"]])
    e = env_for(tmp_path, fake)
    r = run(e, "distill", str(path), "--dry-run")
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f"{path}: 2 item(s) (dry run)\n  [fact] uses vim\n  [event] moved to Zürich\n"
                        "\n=== Distill complete ===\nSessions: 1/1 distilled\n"
                        "Facts recorded: 0 (outdated retired: 0)\nEpisodes recorded: 0\n")
    assert rows(e["QUORVEL_DB"], "SELECT COUNT(*) FROM agent_facts") == [(0,)]
    assert rows(e["QUORVEL_DB"], "SELECT COUNT(*) FROM session_logs") == [(0,)]


# --- recurrence and batch ---------------------------------------------------

def recurrence(tmp_path, fake, *words):
    db = tmp_path / "r.db"
    return db, run(env_for(tmp_path, fake), "distill", "--mode", "recurrence", *words, "--db", str(db))


def test_the_first_recurrence_run_leaves_every_session_pending(tmp_path, fake):
    d = tmp_path / "s"
    session(d / "a.json", [["user", "redis cache"], ["assistant", "ok"]], date="2026-01-05")
    session(d / "b.json", [["user", "zürich trip"]], date="not a date")
    db, r = recurrence(tmp_path, fake, str(d))
    assert r.returncode == 0, r.stderr
    pending = "PENDING (no recurrence) — stays in session_logs for `distill --mode batch`"
    assert r.stdout == (f"{d / 'a.json'}: {pending}\n{d / 'b.json'}: {pending}\n"
                        "\n=== Distill complete (recurrence mode) ===\nSessions distilled: 0/2   pending: 2\n")
    assert fake.requests("chat") == []
    assert [json.loads(q["body"])["input"] for q in fake.requests("embeddings")] == ["redis cache\nok", "zürich trip"]
    logged = rows(db, "SELECT id, session_id, turn_index, speaker, text, event_time, task_tag, embedding IS NOT NULL,"
                      " distilled_at FROM session_logs ORDER BY event_time, turn_index")
    a = logged[0][1]
    assert logged[:2] == [(f"{a}:0", a, 0, "user", "redis cache", 1767571200, None, 1, None),
                          (f"{a}:1", a, 1, "assistant", "ok", 1767571200, None, 0, None)]
    assert logged[2][3:5] == ("user", "zürich trip") and logged[2][5] > 1767571200  # the time of the run


def test_two_files_of_one_name_are_two_sessions(tmp_path, fake):
    session(tmp_path / "x" / "s1.json", [["user", "first x"], ["user", "second x"]])
    session(tmp_path / "y" / "s1.json", [["user", "first y"]])
    db, _ = recurrence(tmp_path, fake, str(tmp_path / "x" / "s1.json"))
    _, r = recurrence(tmp_path, fake, str(tmp_path / "y" / "s1.json"))
    assert r.returncode == 0, r.stderr
    sessions = rows(db, "SELECT session_id, group_concat(text, '|') FROM "
                        "(SELECT * FROM session_logs ORDER BY turn_index) GROUP BY session_id ORDER BY 2")
    assert [texts for _, texts in sessions] == ["first x|second x", "first y"]
    assert all(sid >= 0 for sid, _ in sessions)
    # A file given again (also through another spelling of its path) is the same session.
    _, again = recurrence(tmp_path, fake, str(tmp_path / "x" / ".." / "x" / "s1.json"))
    assert again.returncode == 0, again.stderr
    assert rows(db, "SELECT COUNT(DISTINCT session_id), COUNT(*) FROM session_logs") == [(2, 3)]


def test_a_session_like_an_earlier_distilled_one_is_distilled_with_it(tmp_path, fake):
    topic = [0.6, 0.8, 0.0, 0.0]
    fake.script({"path": "embeddings", "embedding": topic}, {"path": "embeddings", "embedding": topic},
                {"path": "chat", "content": items(("fact", "redis needs a mutex", "redis lock mutex"),
                                                  ("lesson", "lock before writing"))})
    d = tmp_path / "s"
    session(d / "a.json", [["user", "redis lock"]])
    session(d / "b.json", [["user", "redis lock again"]])
    db, first = recurrence(tmp_path, fake, str(d / "a.json"))
    assert "PENDING" in first.stdout
    [(a,)] = rows(db, "SELECT DISTINCT session_id FROM session_logs")
    con = sqlite3.connect(db)
    with con:  # as if an earlier run had distilled it
        con.execute("UPDATE session_logs SET distilled_at = 1")
    con.close()
    q = quorvel.Quorvel(str(db))
    q.record_fact("fact", "redis lock needs mutex", "user")
    del q
    _, r = recurrence(tmp_path, fake, str(d / "b.json"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f"{d / 'b.json'}: DISTILLED (recurred with session #{a}, sim 1.00) → 2 item(s) "
                        "(1 facts, 1 episodes, 1 retired)\n"
                        "\n=== Distill complete (recurrence mode) ===\nSessions distilled: 1/1   pending: 0\n")
    [chat] = fake.requests("chat")
    assert conversation(chat).endswith("Conversation:\nuser: redis lock\nuser: redis lock again\n")
    assert rows(db, "SELECT COUNT(*) FROM session_logs WHERE distilled_at IS NULL") == [(0,)]
    assert rows(db, "SELECT value FROM agent_facts WHERE valid_to IS NOT NULL") == [("redis lock needs mutex",)]


def test_a_session_whose_embedding_failed_is_distilled_directly(tmp_path, fake):
    fake.script({"path": "embeddings", "status": 500})
    path = session(tmp_path / "s.json", [["user", "alone"]])
    db, r = recurrence(tmp_path, fake, str(path))
    assert r.returncode == 0
    assert r.stderr.startswith(f"⚠️ embed failed for {path}: Embedding API returned status 500")
    assert r.stdout.startswith(f"{path}: DISTILLED (recurred with session #0, sim 0.00) → 0 item(s) "
                               "(0 facts, 0 episodes, 0 retired)\n")
    assert rows(db, "SELECT embedding IS NULL, distilled_at IS NOT NULL FROM session_logs") == [(1, 1)]


def test_recurrence_without_a_path_fails_after_opening_the_store(tmp_path, fake):
    db, r = recurrence(tmp_path, fake)
    assert (r.returncode, r.stderr) == (
        1, "Usage: quorvel distill --mode recurrence <session.json|session-dir> [--db PATH] [--threshold F]\n")
    assert db.exists()


def test_a_batch_drains_the_hundred_oldest_pending_sessions(tmp_path, fake):
    db = tmp_path / "b.db"
    assert run(env_for(tmp_path), "migrate", "--db", str(db)).returncode == 0
    con = sqlite3.connect(db)
    with con:
        # Session ids run against time: the newest session has the lowest id.
        for k in range(101):
            sid, t = 1000 - k, 1_700_000_000 + k * 86400
            con.execute("INSERT INTO session_logs (id, session_id, turn_index, speaker, text, event_time)"
                        " VALUES (?, ?, 0, 'user', ?, ?)", (f"{sid}:0", sid, f"turn of {sid}", t))
        con.execute("INSERT INTO session_logs (id, session_id, turn_index, speaker, text, event_time, distilled_at)"
                    " VALUES ('5:0', 5, 0, 'user', 'done already', 1, 1)")
    con.close()
    r = run(env_for(tmp_path, fake), "distill", "--mode", "batch", "--db", str(db))
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("\n=== Distill batch drain (recurrence) ===\ndistilled (topic recurred):   0\n"
                        "eager fallback (no embedding): 100\nstill pending (no recurrence): 0\n")
    assert rows(db, "SELECT session_id FROM session_logs WHERE distilled_at IS NULL") == [(900,)]
    asked = [conversation(q) for q in fake.requests("chat")]
    assert len(asked) == 100 and asked[0].startswith("Session date: 2023-11-14\n")
    assert asked[0].endswith("user: turn of 1000\n") and asked[-1].endswith("user: turn of 901\n")

    again = run(env_for(tmp_path, fake), "distill", "--mode", "batch", "--db", str(db))
    assert "eager fallback (no embedding): 1\n" in again.stdout
    idle = run(env_for(tmp_path, fake), "distill", "--mode", "batch", "--db", str(db))
    assert idle.stdout.endswith("recurred):   0\neager fallback (no embedding): 0\nstill pending (no recurrence): 0\n")


def test_a_batch_checks_logged_embeddings_for_recurrence(tmp_path, fake):
    fake.script({"path": "embeddings", "embedding": [1, 0, 0, 0]}, {"path": "embeddings", "embedding": [0, 1, 0, 0]},
                {"path": "chat", "content": items(("lesson", "batch lesson"))})
    d = tmp_path / "s"
    session(d / "a.json", [["user", "topic a"]])
    session(d / "b.json", [["user", "topic b"]])
    db, first = recurrence(tmp_path, fake, str(d))
    assert first.stdout.count("PENDING") == 2
    a, b = sorted(sid for (sid,) in rows(db, "SELECT DISTINCT session_id FROM session_logs"))
    con = sqlite3.connect(db)
    with con:  # b becomes an earlier distilled session whose vector equals a's
        con.execute("UPDATE session_logs SET distilled_at = 1, embedding = "
                    "(SELECT embedding FROM session_logs WHERE session_id = ? AND turn_index = 0) "
                    "WHERE session_id = ?", (a, b))
    con.close()
    r = run(env_for(tmp_path, fake), "distill", "--mode", "batch", "--db", str(db))
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("\n=== Distill batch drain (recurrence) ===\ndistilled (topic recurred):   1\n"
                        f"  session {a} ↔ matched #{b} (sim 1.00) → 1 item(s)\n"
                        "eager fallback (no embedding): 0\nstill pending (no recurrence): 0\n")


def test_a_batch_refuses_a_stored_embedding_of_broken_length(tmp_path, fake):
    db = tmp_path / "b.db"
    assert run(env_for(tmp_path), "migrate", "--db", str(db)).returncode == 0
    con = sqlite3.connect(db)
    with con:
        con.execute("INSERT INTO session_logs (id, session_id, turn_index, speaker, text, event_time, embedding)"
                    " VALUES ('7:0', 7, 0, 'user', 'x', 1, x'010203')")
    con.close()
    r = run(env_for(tmp_path, fake), "distill", "--mode", "batch", "--db", str(db))
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "embedding decode: embedding blob length 3 is not a multiple of 4\n"
