"""The fake model endpoints behave like the real protocols, in-process and as a subprocess."""

import json
import os
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

SUPPORT = Path(__file__).resolve().parents[1] / "support"
sys.path.insert(0, str(SUPPORT))

from fake_endpoints import FakeEndpoints, hash_vector  # noqa: E402

# Loopback must never go through a proxy.
NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def post(url, payload, headers=None, timeout=10):
    data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
    req = urllib.request.Request(url, data=data, method="POST", headers=headers or {})
    try:
        with NO_PROXY.open(req, timeout=timeout) as resp:
            return resp.status, resp.read().decode()
    except urllib.error.HTTPError as err:
        return err.code, err.read().decode()


@pytest.fixture
def fake():
    with FakeEndpoints(dim=4, chat_content="hello") as f:
        yield f


def test_default_replies_and_request_log(fake):
    status, body = post(fake.base_url + "/v1/embeddings", {"model": "m", "input": "abc"},
                        {"Authorization": "Bearer k1", "Content-Type": "application/json"})
    assert status == 200
    assert json.loads(body)["data"][0]["embedding"] == hash_vector("abc", 4)
    assert hash_vector("abc", 4) != hash_vector("abd", 4)

    status, body = post(fake.base_url + "/chat/completions", {"model": "m", "messages": []})
    assert status == 200
    assert json.loads(body)["choices"][0]["message"] == {"role": "assistant", "content": "hello"}

    log = fake.requests()
    assert [(r["method"], r["path"], r["kind"]) for r in log] == [
        ("POST", "/v1/embeddings", "embeddings"), ("POST", "/chat/completions", "chat")]
    assert log[0]["headers"]["authorization"] == "Bearer k1"
    assert json.loads(log[0]["body"]) == {"model": "m", "input": "abc"}


@pytest.mark.parametrize("entry, path, want_status, want_body", [
    ({"status": 401}, "/chat/completions", 401, None),
    ({"path": "chat", "content": "```json\n{}\n```"}, "/chat/completions", 200,
     lambda b: json.loads(b)["choices"][0]["message"]["content"] == "```json\n{}\n```"),
    ({"path": "embeddings", "embedding": [0.5]}, "/embeddings", 200,
     lambda b: json.loads(b)["data"] == [{"object": "embedding", "index": 0, "embedding": [0.5]}]),
    ({"body": "not json", "status": 200}, "/embeddings", 200, lambda b: b == "not json"),
    ({"body": {"data": []}}, "/embeddings", 200, lambda b: json.loads(b) == {"data": []}),
])
def test_scripted_replies(fake, entry, path, want_status, want_body):
    fake.script(entry)
    status, body = post(fake.base_url + path, {})
    assert status == want_status
    if want_body:
        assert want_body(body)
    # The entry was consumed: the next request gets the default reply.
    assert post(fake.base_url + path, {"input": "x"})[0] == 200


def test_script_entries_match_their_path_in_order(fake):
    fake.script({"path": "chat", "status": 500}, {"path": "embeddings", "status": 503}, {"path": "chat", "status": 429})
    assert post(fake.base_url + "/embeddings", {})[0] == 503
    assert post(fake.base_url + "/chat/completions", {})[0] == 500
    assert post(fake.base_url + "/chat/completions", {})[0] == 429


def test_delay_and_in_flight_count(fake):
    fake.script({"delay": 0.3})
    started = time.monotonic()
    post(fake.base_url + "/embeddings", {"input": "a"})
    assert time.monotonic() - started >= 0.3
    assert fake.stats()["max_in_flight"] == 1
    fake.reset()
    assert fake.requests() == [] and fake.stats()["count"] == 0


def test_subprocess_mode_with_control_routes():
    proc = subprocess.Popen([sys.executable, str(SUPPORT / "fake_endpoints.py"), "--dim", "3"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        base = proc.stdout.readline().strip()
        assert base.startswith("http://127.0.0.1:")
        assert post(base + "/_script", [{"path": "chat", "status": 418}])[0] == 200
        assert post(base + "/chat/completions", {})[0] == 418
        status, body = post(base + "/embeddings", {"input": "q"})
        assert json.loads(body)["data"][0]["embedding"] == hash_vector("q", 3)
        log = json.loads(post(base + "/_requests", b"")[1])
        assert [r["kind"] for r in log] == ["chat", "embeddings"]
        post(base + "/_reset", b"")
        assert json.loads(post(base + "/_requests", b"")[1]) == []
    finally:
        proc.stdin.close()  # closing stdin ends the server
        assert proc.wait(timeout=10) == 0


def chat(base, system, user):
    body = {"model": "m", "messages": [{"role": "system", "content": system}, {"role": "user", "content": user}]}
    status, text = post(base + "/chat/completions", body)
    return status, json.loads(text)["choices"][0]["message"]["content"] if status == 200 else None


def test_entries_match_request_text_and_standing_rules_stay(fake):
    fake.script(
        {"match_system": "group B", "match": "[db-path]", "content": "b-db", "repeat": True},
        {"match": ["[nextest]", "Task"], "not_match": "You:", "content": "first nextest"},
        {"match_observation": "hint:", "content": "fix"},
        {"echo": True, "repeat": True},
    )
    cases = [
        ("group B", "Task 1 [db-path]", "b-db"),
        ("group B", "Task 4 [db-path]\nYou: x", "b-db"),  # standing rule answers again
        ("group A", "Task 1 [db-path]", "Task 1 [db-path]"),  # echo: system does not match
        ("group A", "Task 2 [nextest]\nYou: y", "Task 2 [nextest]\nYou: y"),  # not_match refuses
        ("group A", "Task 2 [nextest]", "first nextest"),
        ("group A", "Task 2 [nextest]", "Task 2 [nextest]"),  # consumed
        ("group A", "T\nObservation: hint: old\nObservation: plain", "T\nObservation: hint: old\nObservation: plain"),
        ("group A", "T\nObservation: plain\nObservation: err\nhint: use x", "fix"),
    ]
    for system, user, want in cases:
        assert chat(fake.base_url, system, user) == (200, want), (system, user)
