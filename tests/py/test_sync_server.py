"""The sync routes of `quorvel http` end to end: agent administration with the
admin token, agent tokens, the head ref with its conditional upload, and
commit objects checked against their names. Each test starts
`quorvel http --port 0` on 127.0.0.1 with the sync root in a temporary
directory."""
import concurrent.futures
import hashlib
import http.client
import json
import os
import pathlib
import re
import socket
import subprocess
import sys
import threading

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))
from http_serving import QUORVEL, Server  # noqa: E402
from qv_cli_util import claim  # noqa: E402

pytestmark = pytest.mark.skipif(QUORVEL is None, reason="quorvel command not installed")

ADMIN = "adm"
HTTP_TOKEN = "the-http-servers-own-token"
ADMIN_REFUSAL = "unauthorized: admin token required (QUORVEL_ADMIN_TOKEN)"
AGENT_REFUSAL = "unauthorized: missing or invalid bearer token"
TEXT = "text/plain; charset=utf-8"
MIB = 1024 * 1024


def sha256(data):
    return hashlib.sha256(data if isinstance(data, bytes) else data.encode()).hexdigest()


def commit_object(records):
    """(name, bytes) of a commit object holding `records`."""
    body = "\n".join(records)
    name = sha256(body)
    meta = {"format_version": 1, "hash": name, "parent": None, "message": "m", "agent_id": "a1",
            "created_at": 1_700_000_000, "counts": {"edges": len(records), "meta_edges": 0, "chunks": 0}}
    return name, f"{json.dumps(meta, separators=(',', ':'))}\n{body}\n".encode()


def object_of_size(size):
    """A commit object of one record padded to exactly `size` bytes."""
    bare = len(commit_object([""])[1])
    name, data = commit_object(["x" * (size - bare)])
    assert len(data) == size
    return name, data


def bearer(token):
    return {"Authorization": f"Bearer {token}"}


def sync_server(tmp_path, **env):
    settings = {"QUORVEL_ADMIN_TOKEN": ADMIN, "QUORVEL_SYNC_ROOT": str(tmp_path / "sync")}
    settings.update(env)
    return Server(tmp_path, **settings)


def register(s, agent="a1"):
    status, headers, body = s.request("POST", f"/agents/{agent}/register", headers=bearer(ADMIN))
    assert (status, headers["content-type"]) == (200, "application/json"), body
    return json.loads(body)["token"]


def answer(response):
    status, headers, body = response
    return status, body.decode(errors="replace")


def headers_only(port, method, path, length, headers):
    """Sends a request's header announcing `length` body bytes, none of
    which are sent, and returns the answer: it proves the body was not read."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.putrequest(method, path)
        for k, v in headers.items():
            conn.putheader(k, v)
        conn.putheader("Content-Length", str(length))
        conn.endheaders()
        resp = conn.getresponse()
        return resp.status, resp.read().decode()
    finally:
        conn.close()


def test_admin_routes_mint_rotate_and_revoke_agent_tokens(tmp_path):
    with sync_server(tmp_path) as s:
        status, headers, body = s.request("POST", "/agents/a1/register", headers=bearer(ADMIN))
        assert (status, headers["content-type"]) == (200, "application/json")
        first = json.loads(body)
        assert re.fullmatch(r'\{"agent_id":"a1","rotated":false,"token":"[0-9a-f]{48}"\}', body.decode())
        token_file = tmp_path / "sync" / "agents" / "a1" / "token"
        assert token_file.read_text() == f"sha256:{sha256(first['token'])}"
        assert token_file.stat().st_mode & 0o777 == 0o600

        # The agent's token opens its ref; another token does not.
        assert answer(s.request("GET", "/agents/a1/refs/heads/main", headers=bearer(first["token"]))) == (
            404, "remote is empty (no ref yet)")
        again = json.loads(s.request("POST", "/agents/a1/register", headers=bearer(ADMIN))[2])
        assert (again["rotated"], again["token"] != first["token"]) == (True, True)
        for token, status in ((first["token"], 401), (again["token"], 404)):
            assert s.request("GET", "/agents/a1/refs/heads/main", headers=bearer(token))[0] == status

        register(s, "B")
        (tmp_path / "sync" / "agents" / "not an id").mkdir()
        (tmp_path / "sync" / "agents" / "plain-file").write_text("x")
        assert answer(s.request("GET", "/agents", headers=bearer(ADMIN))) == (
            200, '{"agents":[{"agent_id":"B","has_token":true},{"agent_id":"a1","has_token":true}]}')

        assert answer(s.request("DELETE", "/agents/a1/token", headers=bearer(ADMIN))) == (204, "")
        assert answer(s.request("DELETE", "/agents/a1/token", headers=bearer(ADMIN))) == (
            404, "no token for this agent")
        assert s.request("GET", "/agents/a1/refs/heads/main", headers=bearer(again["token"]))[0] == 401
        assert answer(s.request("POST", "/agents/%2E%2E/register", headers=bearer(ADMIN))) == (400, "bad agent id")

        # The layer runs first, whatever the id; a method the path does not
        # serve is refused without it.
        for method, path, headers in (
                ("POST", "/agents/a1/register", {}),
                ("POST", "/agents/a1/register", bearer("adm2")),
                ("POST", "/agents/a1/register", {"Authorization": "Basic adm"}),
                ("GET", "/agents", bearer(HTTP_TOKEN)),
                ("DELETE", "/agents/a%20b/token", bearer("wrong"))):
            status, h, body = s.request(method, path, headers=headers)
            assert (status, h["www-authenticate"], h["content-type"], body.decode()) == (
                401, "Bearer", TEXT, ADMIN_REFUSAL)
        assert s.request("GET", "/agents/a1/register")[0] == 405
        assert s.stop() == 0
    assert not any(t in line for line in s.lines for t in (first["token"], again["token"]))
    assert f"(root: {tmp_path / 'sync'})" in next(line for line in s.lines if line.startswith("Git sync:"))


@pytest.mark.parametrize("env, opens", [
    ({}, []),  # no admin token at all: nothing opens
    ({"QUORVEL_ADMIN_TOKEN": " \t", "QUORVEL_HTTP_AUTH_TOKEN": HTTP_TOKEN}, [HTTP_TOKEN]),
    ({"QUORVEL_ADMIN_TOKEN": ADMIN, "QUORVEL_HTTP_AUTH_TOKEN": HTTP_TOKEN}, [ADMIN]),
])
def test_admin_token_setting(tmp_path, env, opens):
    with Server(tmp_path, QUORVEL_SYNC_ROOT=str(tmp_path / "sync"), **env) as s:
        for token in (ADMIN, HTTP_TOKEN):
            status, body = answer(s.request("GET", "/agents", headers=bearer(token)))
            assert (status, body) == ((200, '{"agents":[]}') if token in opens else (401, ADMIN_REFUSAL))


def test_agent_token_layer(tmp_path):
    with sync_server(tmp_path, QUORVEL_HTTP_AUTH_TOKEN=HTTP_TOKEN) as s:
        a1 = register(s)
        ref = "/agents/a1/refs/heads/main"
        for path, headers, status in (
                (ref, bearer(a1), 404),
                ("/agents/%61%31/refs/heads/main", bearer(a1), 404),   # a1 percent-encoded: a1's token
                ("/agents/%61%31/refs/heads/main", bearer(HTTP_TOKEN), 401),
                (ref, bearer(HTTP_TOKEN), 401),                        # a token file shuts the HTTP token out
                (ref, {"Authorization": f"BEARER   {a1} "}, 404),
                (ref, {"Authorization": f"Bearer\t{a1}"}, 401),
                (ref, {}, 401),
                ("/agents/b2/refs/heads/main", bearer(HTTP_TOKEN), 404),  # no token file: the HTTP token
                ("/agents/b2/refs/heads/main", bearer(a1), 401),
                ("/agents/a%20b/refs/heads/main", bearer(HTTP_TOKEN), 400)):
            got = s.request("GET", path, headers=headers)
            assert got[0] == status, (path, headers, got)
            if status == 401:
                assert (got[1]["www-authenticate"], got[2].decode()) == ("Bearer", AGENT_REFUSAL)

        # A blank token file is no token file.
        (tmp_path / "sync" / "agents" / "b2").mkdir()
        (tmp_path / "sync" / "agents" / "b2" / "token").write_text(" \n")
        assert s.request("GET", "/agents/b2/refs/heads/main", headers=bearer(HTTP_TOKEN))[0] == 404


def test_ref_routes(tmp_path):
    head = sha256("head")
    with sync_server(tmp_path, QUORVEL_HTTP_AUTH_TOKEN=HTTP_TOKEN) as s:
        token = register(s)
        auth = bearer(token)
        ref = "/agents/a1/refs/heads/main"
        ref_file = tmp_path / "sync" / "agents" / "a1" / "refs" / "heads" / "main"
        for body, status, text in (
                (b"", 400, "ref must be a 64-hex commit hash"),
                (head[:63].encode(), 400, "ref must be a 64-hex commit hash"),
                (head[:63].encode() + b"g", 400, "ref must be a 64-hex commit hash"),
                (b" \t\n", 400, "ref must be a 64-hex commit hash"),
                (b"\xff", 400, "ref must be plain text"),
                (head.encode() + b" " * 4033, 413, "ref body exceeds 4 KiB"),
                (head.upper().encode() + b" " * 4032, 204, ""),
                (head.encode() + b"\r\n", 204, "")):
            assert answer(s.request("PUT", ref, body, auth)) == (status, text), body[:70]
        assert ref_file.read_bytes() == head.encode()
        status, headers, body = s.request("GET", ref, headers=auth)
        assert (status, headers["content-type"], body) == (200, "text/plain", head.encode())
        # The size check comes before the agent id check.
        bad_agent = "/agents/a%20b/refs/heads/main"
        assert answer(s.request("PUT", bad_agent, b"0" * 4097, bearer(HTTP_TOKEN))) == (413, "ref body exceeds 4 KiB")
        assert answer(s.request("PUT", bad_agent, head, bearer(HTTP_TOKEN))) == (400, "bad agent id")
        # Over the 2 MiB read ceiling, and without a token: answered from the
        # header alone.
        assert headers_only(s.port, "PUT", ref, 3_000_000, auth) == (
            413, "Failed to buffer the request body: length limit exceeded")
        assert headers_only(s.port, "PUT", ref, 3_000_000, {}) == (401, AGENT_REFUSAL)
        assert s.request("HEAD", ref, headers=auth)[0::2] == (200, b"")


def test_conditional_ref_upload_never_loses_a_push(tmp_path):
    base, ours, theirs = sha256("base"), sha256("ours"), sha256("theirs")
    with sync_server(tmp_path) as s:
        auth = bearer(register(s))
        ref = "/agents/a1/refs/heads/main"

        def put(hash_, **cond):
            headers = dict(auth)
            headers.update({k.replace("_", "-"): v for k, v in cond.items()})
            return answer(s.request("PUT", ref, hash_, headers))

        moved = (409, "ref moved on server — pull first")
        assert put(base, If_Match=f'"{base}"') == moved   # no ref yet
        assert put(base, If_None_Match="*") == (204, "")
        assert put(ours, If_None_Match="*") == moved
        assert put(theirs, If_Match=f'"{base}"') == (204, "")
        assert put(ours, If_Match=f'"{base}"') == moved   # stale: the ref stays where theirs put it
        assert s.request("GET", ref, headers=auth)[2].decode() == theirs
        assert put(ours, If_Match=f'"{theirs}"') == (204, "")
        assert put(base) == (204, "")                   # without a condition, as before

        # Racing pushes from one base: exactly one moves the ref.
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            got = list(pool.map(lambda h: put(h, If_Match=f'"{base}"'), [sha256(str(i)) for i in range(8)]))
        assert got.count((204, "")) == 1
        assert got.count(moved) == 7


def test_object_routes(tmp_path):
    name, obj = commit_object(['{"kind":"edge","n":1}', '{"kind":"edge","n":2}'])
    with sync_server(tmp_path, QUORVEL_HTTP_AUTH_TOKEN=HTTP_TOKEN) as s:
        auth = bearer(register(s))
        path = f"/agents/a1/objects/{name}"
        other_name, _ = commit_object(["other"])
        for agent, obj_name, body, headers, status, text in (
                ("a1", name, obj.replace(name.encode(), other_name.encode(), 1), auth, 400,
                 "meta.hash does not match the object name"),
                ("a1", name, obj.replace(b'"n":2', b'"n":3'), auth, 400, "object body does not match its name"),
                ("a1", name, obj + b"\xff", auth, 400, "object must be UTF-8 text"),
                ("a1", name, b"", auth, 400, "empty object"),
                ("a1", name, b"\n" + obj, auth, 400, "first line must be the meta JSON"),
                ("a1", "..%2Fx", obj, auth, 400, "bad object hash"),
                ("a1", name.upper(), obj.replace(name.encode(), name.upper().encode(), 1), auth, 400,
                 "object body does not match its name"),
                ("%2E%2E", name, obj, bearer(HTTP_TOKEN), 400, "bad agent id"),
                ("a%2Fb", "..%2Fx", obj, bearer(HTTP_TOKEN), 400, "bad agent id")):
            got = s.request("PUT", f"/agents/{agent}/objects/{obj_name}", body, headers)
            assert (got[0], got[1].get("content-type"), got[2].decode(errors="replace")) == (status, TEXT, text)
        assert not (tmp_path / "sync" / "agents" / "a1" / "objects").exists()
        assert answer(s.request("GET", path, headers=auth)) == (404, "object not found")

        # A name always stands for one content: other bytes are refused, the
        # same bytes accepted again; line ends may be CRLF.
        assert answer(s.request("PUT", path, obj, auth)) == (201, "")
        assert answer(s.request("PUT", path, obj.replace(b'"message":"m"', b'"message":"n"'), auth)) == (
            409, "object already stored with other content")
        assert answer(s.request("PUT", path, obj, auth)) == (201, "")
        status, headers, body = s.request("GET", path, headers=auth)
        assert (status, headers["content-type"], body) == (200, "application/octet-stream", obj)
        crlf_name, crlf = commit_object(["x", "y"])
        assert s.request("PUT", f"/agents/a1/objects/{crlf_name}", crlf.replace(b"\n", b"\r\n"), auth)[0] == 201

        # Too long: answered from the header, also with a bad agent id.
        too_long = (413, "object exceeds 64 MiB")
        assert headers_only(s.port, "PUT", path, 64 * MIB + 1, auth) == too_long
        assert headers_only(s.port, "PUT", "/agents/%2E%2E/objects/x", 64 * MIB + 1, bearer(HTTP_TOKEN)) == too_long


def test_object_of_exactly_the_limit_and_one_byte_more(tmp_path):
    name, obj = object_of_size(64 * MIB)
    with sync_server(tmp_path) as s:
        token = register(s)
        assert answer(s.request("PUT", f"/agents/a1/objects/{name}", obj, bearer(token))) == (201, "")
        big_name, big = object_of_size(64 * MIB + 1)
        # Sent with chunked transfer, so only the arriving pieces tell the
        # size: the answer comes once they pass the ceiling.
        with socket.create_connection(("127.0.0.1", s.port), timeout=30) as c:
            reply = []
            reader = threading.Thread(target=lambda: reply.append(c.makefile("rb").read()))
            reader.start()
            c.sendall(f"PUT /agents/a1/objects/{big_name} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n".encode())
            try:
                for i in range(0, len(big), MIB):
                    if not reader.is_alive():
                        break
                    piece = big[i:i + MIB]
                    c.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
            except OSError:
                pass
            reader.join(timeout=30)
        assert reply[0].startswith(b"HTTP/1.1 413 ") and reply[0].endswith(b"\r\n\r\nobject exceeds 64 MiB")
        assert not (tmp_path / "sync" / "agents" / "a1" / "objects" / big_name).exists()


def test_parallel_uploads_of_one_object(tmp_path):
    name, obj = commit_object([json.dumps({"n": i}) for i in range(2000)])
    with sync_server(tmp_path) as s:
        auth = bearer(register(s))
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            got = list(pool.map(lambda _: s.request("PUT", f"/agents/a1/objects/{name}", obj, auth)[0], range(16)))
        assert got == [201] * 16
        objects = tmp_path / "sync" / "agents" / "a1" / "objects"
        assert [p.name for p in objects.iterdir()] == [name]
        assert (objects / name).read_bytes() == obj
        assert sorted(p.name for p in (tmp_path / "sync" / "agents" / "a1").iterdir()) == ["objects", "token"]


def test_malformed_chunked_body_is_refused(tmp_path):
    with sync_server(tmp_path) as s:
        token = register(s)
        with socket.create_connection(("127.0.0.1", s.port), timeout=30) as c:
            c.sendall(f"PUT /agents/a1/refs/heads/main HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n"
                      "Transfer-Encoding: chunked\r\n\r\nzz\r\n".encode())
            reply = c.makefile("rb").read()
        assert reply.startswith(b"HTTP/1.1 400 ")
        assert reply.endswith(b"\r\n\r\nFailed to buffer the request body: bad chunk")


def test_start_removes_what_killed_writers_left(tmp_path):
    exited = subprocess.Popen(["true"])
    exited.wait()
    name, data = commit_object(["r"])
    objects = tmp_path / "sync" / "agents" / "a1" / "objects"
    refs = tmp_path / "sync" / "agents" / "a1" / "refs" / "heads"
    objects.mkdir(parents=True)
    refs.mkdir(parents=True)
    # Judged by the writer's claim, never by the pid in the name.
    dead = [objects / f"{name}.tmp.{exited.pid}.0", objects / f"{name}.tmp.{exited.pid}.7",
            refs / f"main.tmp.{exited.pid}.1", objects / f"{name}.tmp.{os.getpid()}.0"]
    writing = objects / f"{name}.tmp.{exited.pid}.9"
    kept = [writing, objects / "notes.txt"]
    for p in dead + kept:
        p.write_bytes(data[:1000])
    held = claim(writing)
    try:
        with sync_server(tmp_path) as s:
            assert [p for p in dead if p.exists()] == []
            assert all(p.exists() for p in kept)
            auth = bearer(register(s))
            assert s.request("PUT", f"/agents/a1/objects/{name}", data, auth)[0] == 201
    finally:
        os.close(held)
    assert sorted(p.name for p in objects.iterdir()) == sorted([name] + [p.name for p in kept])
