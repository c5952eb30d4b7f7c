"""The `extract` command end to end: Grok session directories written by the
tests, the installed command on the default database, the memory extractor
answered by the local fake endpoint."""
import json
import sqlite3
import sys
from pathlib import Path

import pytest

from qv_cli_util import grok_session, model_env, run

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from fake_endpoints import FakeEndpoints  # noqa: E402

USAGE = ("Usage: quorvel extract <session-dir|session-file> [--agent grok|claude|kimi|codex]\n"
         "  Extracts causal memories from agent reasoning text using LLM distill.\n"
         "\n"
         "  grok:   session-dir = ~/.grok/sessions/<workspace>/<session-id>/\n"
         "  claude: session-file = ~/.claude/projects/<project>/<session>.jsonl\n"
         "  kimi:   session-file = ~/.openclaw/agents/*/sessions/*.jsonl\n"
         "  codex:  session-file = ~/.codex/sessions/**/*.jsonl\n")
NO_MODEL = "No LLM configured. Set DEEPSEEK_API_KEY or QUORVEL_LLM_API + QUORVEL_LLM_KEY\n"


def message(k):
    # Unicode on purpose: 45 characters of "é" are 90 bytes, plus the marker.
    return f"batch-{k // 15 + 1} message {k:02d} " + "é" * 45


@pytest.mark.parametrize("words, warning", [
    ([], ""),
    (["--agent"], ""),
    (["--agent", "codex"], ""),
    (["--agent", "bogus"], "Unknown agent bogus; falling back to grok\n"),
])
def test_extract_without_a_session_path_prints_the_usage(tmp_path, words, warning):
    env = model_env(tmp_path)
    r = run(env, "extract", *words)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", warning + USAGE)
    assert not Path(env["QUORVEL_DB"]).exists()


def test_extract_without_a_model_prints_only_the_header(tmp_path):
    session = grok_session(tmp_path / "d", [message(0), "too short"])
    env = model_env(tmp_path)
    r = run(env, "extract", "--agent", "bogus", str(session))
    assert r.returncode == 1
    assert r.stdout == f"Extracting memories from: {session} (agent=Grok)\n  1 assistant messages, 0 tool calls\n"
    assert r.stderr == "Unknown agent bogus; falling back to grok\n" + NO_MODEL


def test_extract_reader_error_is_the_commands_error(tmp_path):
    env = model_env(tmp_path)
    r = run(env, "extract", str(tmp_path / "missing.jsonl"), "--agent", "claude")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == f"Session file not found: {tmp_path / 'missing.jsonl'}\n"


def test_extract_stores_items_of_three_batches(tmp_path):
    session = grok_session(tmp_path / "d", [message(k) for k in range(31)])
    items = [
        {"text": "the repo indents with tabs — always", "kind": "fact"},
        {"text": "prefers small commits", "kind": "preference"},
        {"text": "retries hid the flaky test", "kind": "lesson", "causal_relation": "caused"},
        {"text": "the build went green", "kind": "lesson", "causal_relation": "enabled",
         "decision": "pin the compiler"},
        {"text": "release 1.2 shipped", "kind": "event"},
    ]
    with FakeEndpoints(chat_content="[]") as fake:
        fake.script({"path": "chat", "match": "batch-1", "content": json.dumps(items, ensure_ascii=False)})
        env = model_env(tmp_path, fake)
        r = run(env, "extract", str(session))
        base = fake.base_url
        sent = [json.loads(q["body"])["messages"][-1]["content"] for q in fake.requests("chat")]
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    assert r.stdout == (
        f"Extracting memories from: {session} (agent=Grok)\n"
        "  31 assistant messages, 0 tool calls\n"
        f"LLM: deepseek-chat @ {base}/v1\n"
        "  31 non-trivial messages to distill\n"
        "  batch 1: 5 items: [fact] [pref] [lesson] [causal(enabled)] [event]\n"
        "  batch 2: nothing worth remembering\n"
        "  batch 3: nothing worth remembering\n"
        "\n=== Extraction complete ===\n"
        "  Batches distilled:     3\n"
        "  Facts/preferences:     3\n"
        "  Causal edges:          1\n"
        "  Other episodes:        1\n"
        "  Total memories:        5\n"
        "\nTotal causal edges in DB: 1\n")
    assert len(sent) == 3 and message(0) in sent[0] and message(30) in sent[2]
    con = sqlite3.connect(env["QUORVEL_DB"])
    try:
        facts = con.execute("SELECT key, value, scope, source, confidence FROM agent_facts ORDER BY id").fetchall()
        edges = con.execute("SELECT cf.text, ct.text, relation, confidence, task_tag FROM causal_edges ce "
                            "JOIN chunks cf ON cf.id = ce.from_id JOIN chunks ct ON ct.id = ce.to_id").fetchall()
    finally:
        con.close()
    assert facts == [("fact", "the repo indents with tabs — always", "user", "reasoning", 0.8),
                     ("preference", "prefers small commits", "user", "reasoning", 0.8),
                     ("lesson", "retries hid the flaky test", "user", "reasoning", 0.8),
                     ("event", "release 1.2 shipped", "user", "reasoning", 0.8)]
    assert edges == [("pin the compiler", "the build went green", "enabled", 0.6, "reasoning")]
