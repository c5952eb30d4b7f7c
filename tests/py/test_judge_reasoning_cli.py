"""The `judge` and `reasoning` commands end to end: session logs written by
the tests, edges written with sqlite3 into the default database, the
installed command run on them, model calls answered by the local fake
endpoint."""
import json
import sqlite3
import sys
from pathlib import Path

import pytest

import quorvel
from qv_cli_util import NOW, Rows, grok_session, model_env, run

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from fake_endpoints import FakeEndpoints  # noqa: E402

NO_MODEL = "No LLM configured. Set QUORVEL_LLM_API + QUORVEL_LLM_KEY\n"
JUDGE_USAGE = ("Usage: quorvel judge <session-dir|session-file> [--agent grok|claude]\n"
               "  Extracts decisions and uses a real LLM to judge causal confidence.\n"
               "\nRequired env:\n")
REASONING_USAGE = ("Usage: quorvel reasoning <session-dir|session-file> [max_messages] [--agent grok|claude]\n"
                   "  Extracts high-value decisions from assistant reasoning text using LLM.\n"
                   "  This is the v0.4 feature — captures decisions that tool_call extraction misses.\n")
EXTRACTION_PROMPT = "extracting decisions from an AI agent"


def claude_session(path, texts):
    with open(path, "w", encoding="utf-8") as f:
        for t in texts:
            f.write(json.dumps({"type": "assistant", "message": {"content": [{"type": "text", "text": t}]}},
                               ensure_ascii=False) + "\n")
    return path


def verdict(confidence, reasoning="ok"):
    return json.dumps({"confidence": confidence, "reasoning": reasoning})


def judged_outcomes(fake):
    """The outcome of each lesson-judge request, in order."""
    out = []
    for q in fake.requests("chat"):
        user = json.loads(q["body"])["messages"][-1]["content"]
        out.append(user.split("Outcome: ", 1)[1].split("\n", 1)[0])
    return out


@pytest.mark.parametrize("command, usage", [("judge", JUDGE_USAGE), ("reasoning", REASONING_USAGE)])
def test_without_a_path_or_a_model_nothing_is_created(tmp_path, command, usage):
    env = model_env(tmp_path)
    for words in ([], ["--agent", "claude"]):
        r = run(env, command, *words)
        assert (r.returncode, r.stdout) == (1, "")
        assert r.stderr.startswith(usage)
    r = run(env, command, str(grok_session(tmp_path / "s")))
    assert (r.returncode, r.stdout, r.stderr) == (1, "", NO_MODEL)
    assert not Path(env["QUORVEL_DB"]).exists()


# --- judge ----------------------------------------------------------------

def test_judge_takes_the_twenty_strongest_edges_in_order(tmp_path):
    env = model_env(tmp_path)
    quorvel.Quorvel(env["QUORVEL_DB"])
    rows = Rows(env["QUORVEL_DB"])
    for k in range(25):  # confidence k/100, but edges 10 and 11 tie: the later event (edge 10) first
        confidence = 0.10 if k == 11 else k / 100
        rows.edge(f"decision {k:02d} ✓", f"outcome {k:02d}", tag=None if k == 24 else "ops",
                  t=NOW + (50 if k == 10 else k), confidence=confidence)
    rows.close()
    session = grok_session(tmp_path / "s")
    with FakeEndpoints(chat_content=verdict(0.85, "clear link")) as fake:
        r = run(model_env(tmp_path, fake), "judge", str(session))
        outcomes = judged_outcomes(fake)
        base = fake.base_url
    assert r.returncode == 0, r.stderr
    expected = [f"outcome {k:02d}" for k in [24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 10, 11, 9, 8, 7, 6, 5]]
    assert outcomes == expected
    assert r.stdout.startswith(
        f"LLM: deepseek-chat @ {base}/v1\n"
        f"Extracting from: {session} (agent=Grok)\n"
        "Extracted 0 edges (rule-based). Now re-judging top entries with LLM...\n\n"
        "LLM-judging 20 highest-confidence decisions:\n\n"
        "1. [?] 85% — decision 24 ✓\n   → outcome 24\n   LLM: 0.85 (\"clear link\")\n"
        "   ↳ wrote confidence back to 1 edge(s)\n\n"
        "2. [ops] 85% — decision 23 ✓\n")
    assert r.stdout.endswith("20. [ops] 85% — decision 05 ✓\n   → outcome 05\n   LLM: 0.85 (\"clear link\")\n"
                             "   ↳ wrote confidence back to 1 edge(s)\n\n")


def test_judge_writes_each_verdict_onto_its_own_live_edge(tmp_path):
    env = model_env(tmp_path)
    quorvel.Quorvel(env["QUORVEL_DB"])
    rows = Rows(env["QUORVEL_DB"])
    judged = rows.edge("use one shared cache", "outcome one", confidence=0.9, discovered_by="rule")
    sibling = rows.edge("use one shared cache", "outcome two", confidence=0.4, discovered_by="rule")
    retired = rows.edge("use one shared cache", "outcome three", confidence=0.3, discovered_by="rule",
                        valid_to=NOW)
    rows.close()
    with FakeEndpoints() as fake:
        fake.script({"path": "chat", "match": "Outcome: outcome one", "content": verdict(1.3, "über klar")},
                    {"path": "chat", "match": "Outcome: outcome two", "status": 400},
                    {"path": "chat", "match": "Outcome: outcome three", "content": verdict(-0.2)})
        r = run(model_env(tmp_path, fake), "judge", str(grok_session(tmp_path / "s")))
    assert r.returncode == 0, r.stderr
    assert ("1. [ops] 100% — use one shared cache\n   → outcome one\n   LLM: 1 (\"über klar\")\n"
            "   ↳ wrote confidence back to 1 edge(s)\n\n"
            "2. use one shared cache — LLM judge failed: LLM API returned status 400 Bad Request\n\n"
            "3. [ops] 0% — use one shared cache\n   → outcome three\n   LLM: 0 (\"ok\")\n"
            "   ↳ wrote confidence back to 0 edge(s)\n\n") in r.stdout
    con = sqlite3.connect(env["QUORVEL_DB"])
    got = dict((i, (c, d)) for i, c, d in con.execute("SELECT id, confidence, discovered_by FROM causal_edges"))
    con.close()
    assert got == {judged: (1.0, "llm_inferred"), sibling: (0.4, "rule"), retired: (0.3, "rule")}


# --- reasoning ------------------------------------------------------------

def message(k):
    return f"message {k:02d}: wir wählen SQLite im WAL-Modus, weil Leser nie blockieren — " + "x" * 40


@pytest.mark.parametrize("limit, scanned", [("+12", 12), ("-5", 30), ("0", 0)])
def test_reasoning_message_limit(tmp_path, limit, scanned):
    session = claude_session(tmp_path / "s.jsonl", [message(k) for k in range(40)])
    with FakeEndpoints(chat_content="[]") as fake:
        r = run(model_env(tmp_path, fake), "reasoning", str(session), limit, "--agent", "claude")
        calls = len(fake.requests("chat"))
    assert r.returncode == 0, r.stderr
    assert f"(agent=ClaudeCode)\nMax messages to scan: {scanned}\n\n" in r.stdout
    assert (f"  Messages scanned:        {scanned}\n  Messages with decisions: 0\n"
            f"  Decisions extracted:     0\n  Edges inserted:          0\n"
            f"  LLM calls:               {scanned}\n  LLM errors:              0\n"
            "\nTotal causal edges: 0\n") in r.stdout
    assert calls == scanned


def test_reasoning_stores_the_decisions_the_judge_keeps(tmp_path):
    session = claude_session(tmp_path / "s.jsonl", [message(0), message(1)])
    decisions = [{"decision": "SQLite im WAL-Modus", "reasoning": "Leser blockieren nie"},
                 {"decision": "tabs everywhere", "reasoning": "it looked nice"}]
    with FakeEndpoints(chat_content="[]") as fake:
        fake.script({"path": "chat", "match_system": EXTRACTION_PROMPT, "match": "message 00",
                     "content": "```json\n" + json.dumps(decisions, ensure_ascii=False) + "\n```"},
                    {"path": "chat", "match": "Outcome: Leser blockieren nie", "content": verdict(0.8)},
                    {"path": "chat", "match": "Outcome: it looked nice", "content": verdict(0.1)})
        env = model_env(tmp_path, fake)
        r = run(env, "reasoning", str(session), "--agent", "claude")
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith("  Messages scanned:        2\n  Messages with decisions: 1\n"
                             "  Decisions extracted:     2\n  Edges inserted:          1\n"
                             "  LLM calls:               2\n  LLM errors:              0\n"
                             "\nTotal causal edges: 1\n")
    con = sqlite3.connect(env["QUORVEL_DB"])
    edges = con.execute("SELECT cf.text, ct.text, relation, confidence, task_tag, discovered_by FROM causal_edges ce "
                        "JOIN chunks cf ON cf.id = ce.from_id JOIN chunks ct ON ct.id = ce.to_id").fetchall()
    con.close()
    assert edges == [("SQLite im WAL-Modus", "Leser blockieren nie", "caused", 0.8, "reasoning", "llm_inferred")]


def test_reasoning_counts_every_failed_request_and_still_succeeds(tmp_path):
    session = claude_session(tmp_path / "s.jsonl", [message(k) for k in range(3)])
    with FakeEndpoints() as fake:
        fake.script({"path": "chat", "status": 500, "repeat": True})
        r = run(model_env(tmp_path, fake), "reasoning", str(session), "--agent", "claude")
    assert r.returncode == 0, r.stderr
    assert "  LLM calls:               3\n  LLM errors:              3\n\nTotal causal edges: 0\n" in r.stdout
    assert r.stderr.count("LLM extraction failed: ") == 3
