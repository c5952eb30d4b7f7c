"""The HTTP server against clients that break the rules, over raw sockets:
bodies promised and never sent, many large bodies sent whole at once,
framings that would smuggle a second request, targets and Host headers
naming other sites or no host at all, and bytes after a JSON-RPC message
(over standard input and output too)."""
import json
import os
import pathlib
import socket
import subprocess
import sys
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))
from http_serving import QUORVEL, Server, server_env  # noqa: E402

pytestmark = pytest.mark.skipif(QUORVEL is None, reason="quorvel command not installed")

PING = b'{"jsonrpc":"2.0","id":1,"method":"ping"}'
HIDDEN = b"GET /debug/recalls HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    return s


def read_until_closed(s):
    """Everything the server sends until it closes; None when it keeps the
    connection open (the read times out)."""
    data = b""
    while True:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            return None, data
        if not chunk:
            return True, data
        data += chunk


def proc_status_kib(pid, key):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise AssertionError(f"no {key}")


def rss_kib(pid):
    return proc_status_kib(pid, "VmRSS")


def post_mcp(port, body, host=None, target="/mcp"):
    host = host or f"127.0.0.1:{port}"
    head = (f"POST {target} HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    with connect(port) as s:
        s.sendall(head + body)
        closed, data = read_until_closed(s)
    head, _, payload = data.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), payload


def test_promised_bodies_hold_no_memory(tmp_path):
    connections = 300
    with Server(tmp_path) as s:
        before = rss_kib(s.proc.pid)
        socks = []
        try:
            for _ in range(connections):
                c = connect(s.port)
                c.sendall(f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{s.port}\r\nContent-Type: application/json\r\n"
                          f"Content-Length: {4 * 1024 * 1024}\r\n\r\n{{".encode())
                socks.append(c)
            # Each promised 4 MiB and sent one byte: a server that sized its
            # buffers by the promise holds 1.2 GiB. Watched for a while, since
            # the headers are read on several threads.
            peak = before
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline:
                peak = max(peak, rss_kib(s.proc.pid))
                time.sleep(0.05)
            assert peak - before < 64 * 1024, (before, peak)
            assert s.request("POST", "/mcp", PING, {"Content-Type": "application/json"})[0] == 200
        finally:
            for c in socks:
                c.close()
        assert s.stop() == 0


@pytest.mark.parametrize("head", [
    b"POST /mcp HTTP/1.1\r\nTransfer-Encoding: identity\r\n",
    b"POST /mcp HTTP/1.1\r\nTransfer-Encoding: gzip\r\n",
    b"POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n",
    b"POST /mcp HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n",
    b"POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
    b"POST /mcp HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n",
    b"POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n",
    b"GET /healthz HTTP/1.1\r\nTransfer-Encoding: identity\r\n",
])
def test_refused_framing_closes_the_connection(tmp_path, head):
    with Server(tmp_path) as s:
        with connect(s.port) as c:
            c.sendall(head + f"Host: 127.0.0.1:{s.port}\r\nContent-Type: application/json\r\n\r\n".encode() + HIDDEN)
            closed, data = read_until_closed(c)
        assert closed, data
        assert data.startswith(b"HTTP/1.1 400 ") or data.startswith(b"HTTP/1.0 400 "), data
        # The body never ran as a request of its own.
        assert b" 200 OK" not in data and b'"recalls"' not in data, data
        # Chunked framing the server reads is still served.
        chunked = (f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{s.port}\r\nContent-Type: application/json\r\n"
                   f"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n{len(PING):x}\r\n").encode() + PING + b"\r\n0\r\n\r\n"
        with connect(s.port) as c:
            c.sendall(chunked)
            assert read_until_closed(c)[1].startswith(b"HTTP/1.1 200 ")
        assert s.stop() == 0


@pytest.mark.parametrize("target, host, status", [
    ("http://evil.example/mcp", "127.0.0.1:{port}", 403),
    ("http://evil.example:{port}/mcp?x=1", "localhost", 403),
    ("http://localhost@evil.example/mcp", "localhost", 403),
    ("http://127.0.0.1:{port}/mcp", "evil.example", 200),  # the target's authority outranks Host
    ("/mcp", "127.0.0.1:{port}", 200),
])
def test_absolute_form_target_is_checked_on_its_authority(tmp_path, target, host, status):
    with Server(tmp_path) as s:
        got, body = post_mcp(s.port, PING, host.format(port=s.port), target.format(port=s.port))
        assert got == status, body
        assert s.stop() == 0


@pytest.mark.parametrize("host, origin, admitted", [
    ("evil.example", None, False),
    ("evil.example:{port}", "http://127.0.0.1:{port}", False),
    ("127.0.0.1:{port}", "http://evil.example", False),
    ("127.0.0.1:{port}", "null", False),
    ("localhost:{port}", "http://localhost:{port}", True),
    ("127.0.0.1:{port}", None, True),
])
def test_debug_routes_check_host_and_origin(tmp_path, host, origin, admitted):
    with Server(tmp_path) as s:
        host = host.format(port=s.port)
        headers = {"Origin": origin.format(port=s.port)} if origin else {}
        for path in ("/debug/recall?query=redis", "/debug/recalls"):
            status, h, body = s.request("GET", path, headers=headers, host=host)
            if admitted:
                assert status == 200 and h["content-type"] == "application/json", body
            else:
                assert status == 403 and body.startswith(b"forbidden: "), body
        # The probes and the metrics show no memory content and stay open.
        for path in ("/metrics", "/healthz", "/readyz"):
            assert s.request("GET", path, headers=headers, host=host)[0] == 200
        assert s.stop() == 0


TRAILERS = [b"xyz", b"\x00{garbage", b"\x00", b" \x00 "]


@pytest.mark.parametrize("trailer", TRAILERS)
def test_bytes_after_the_message_are_a_parse_error_over_http(tmp_path, trailer):
    with Server(tmp_path) as s:
        status, body = post_mcp(s.port, PING + trailer)
        reply = json.loads(body)
        assert status == 400 and reply["error"]["code"] == -32700, body
        assert post_mcp(s.port, PING + b" \n")[0] == 200
        assert s.stop() == 0


def test_bytes_after_the_message_are_a_parse_error_over_stdio(tmp_path):
    init = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
            "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                       "clientInfo": {"name": "pytest", "version": "1"}}}
    lines = [json.dumps(init).encode(), b'{"jsonrpc":"2.0","method":"notifications/initialized"}']
    lines += [PING.replace(b'"id":1', b'"id":%d' % (i + 1)) + t for i, t in enumerate(TRAILERS)]
    lines.append(PING.replace(b'"id":1', b'"id":99'))
    env = {k: v for k, v in server_env(tmp_path).items() if k != "NO_PROXY"}
    p = subprocess.run([QUORVEL], input=b"\n".join(lines) + b"\n", capture_output=True, env=env, timeout=60)
    replies = [json.loads(line) for line in p.stdout.splitlines()]
    errors = [r for r in replies if "error" in r]
    assert [r["error"]["code"] for r in errors] == [-32700] * len(TRAILERS), replies
    assert any(r.get("id") == 99 and "result" in r for r in replies), replies


def search_body(query):
    return json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                       "params": {"name": "search_memory", "arguments": {"query": query}}}).encode()


def post_whole(port, body):
    """Status line and headers of one POST /mcp sent whole."""
    head = (f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
            s.sendall(head + body)
            closed, data = read_until_closed(s)
    except OSError as e:  # refused while sending: the answer may be lost with the reset
        return repr(e)
    return data.partition(b"\r\n\r\n")[0].decode()


def test_finished_bodies_stay_within_the_budget(tmp_path):
    # Complete bodies queued for a worker, with what is decoded from them,
    # used to escape the 256 MiB budget: 120 of these raised the server by
    # gigabytes and a small search waited for all of them.
    large = search_body(" ".join(f"word{100 + i % 100}" for i in range(470_000)))
    assert 3_700_000 < len(large) < 4 * 1024 * 1024
    with Server(tmp_path) as s:
        assert s.rpc({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                      "params": {"name": "search_memory", "arguments": {"query": "warm"}}})[0] == 200
        before = rss_kib(s.proc.pid)
        answers = [None] * 120

        def send(k):
            answers[k] = post_whole(s.port, large)

        threads = [threading.Thread(target=send, args=(k,)) for k in range(len(answers))]
        for t in threads:
            t.start()
        small = post_whole(s.port, search_body("a small search"))
        for t in threads:
            t.join()
        peak = proc_status_kib(s.proc.pid, "VmHWM")
        assert peak - before <= (256 + 64) * 1024, (before, peak)
        assert small.startswith("HTTP/1.1 200 "), small
        busy = [a for a in answers if a.startswith("HTTP/1.1 503 ")]
        assert all(a.startswith(("HTTP/1.1 200 ", "HTTP/1.1 503 ")) or "Error" in a for a in answers), answers
        assert busy and all("Retry-After: 1" in a for a in busy), answers
        assert any(a.startswith("HTTP/1.1 200 ") for a in answers), answers
        assert s.stop() == 0


def distinct_words(count):
    """`count` distinct five-letter words, in no order: word i spells
    i * 7919 mod 26**5 in base 26, 7919 being prime to 26."""
    words = []
    for i in range(count):
        n, w = i * 7919 % 26 ** 5, []
        for _ in range(5):
            n, r = divmod(n, 26)
            w.append(chr(97 + r))
        words.append("".join(w))
    return words


def tool_call(ident, name, **arguments):
    return json.dumps({"jsonrpc": "2.0", "id": ident, "method": "tools/call",
                       "params": {"name": name, "arguments": arguments}}).encode()


# What the server may take for requests: its body budget and 64 MiB beside.
BOUND_KIB = (256 + 64) * 1024


def peak_rise(tmp_path, transport, calls, large, repeat=1):
    """Sends the tool calls `calls`, then `large` `repeat` times, to a new
    server over `transport` (HTTP in open mode, or standard input and
    output); returns how far its peak resident memory rose above what it
    held before the first `large`, in KiB, and the text of the last answer
    (its status line over HTTP)."""
    if transport == "http":
        with Server(tmp_path) as s:
            for call in calls:
                assert s.request("POST", "/mcp", call, {"Content-Type": "application/json"})[0] == 200
            before = rss_kib(s.proc.pid)
            for _ in range(repeat):
                answer = post_whole(s.port, large)
            peak = proc_status_kib(s.proc.pid, "VmHWM")
            assert s.stop() == 0
        return peak - before, answer
    init = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
            "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                       "clientInfo": {"name": "pytest", "version": "1"}}}
    env = {k: v for k, v in server_env(tmp_path).items() if k != "NO_PROXY"}
    p = subprocess.Popen([QUORVEL], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         env=env)
    try:
        def ask(line):
            p.stdin.write(line + b"\n")
            p.stdin.flush()
            reply = json.loads(p.stdout.readline())
            assert "result" in reply, reply
            return reply["result"]

        ask(json.dumps(init).encode())
        p.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
        for call in calls:
            ask(call)
        before = rss_kib(p.pid)
        for _ in range(repeat):
            answer = ask(large)["content"][0]["text"]
        peak = proc_status_kib(p.pid, "VmHWM")
    finally:
        p.stdin.close()
        p.wait(timeout=120)
    return peak - before, answer


@pytest.mark.parametrize("transport", ["http", "stdio"])
def test_one_query_of_distinct_words_stays_within_the_budget(tmp_path, transport):
    # One search_memory of 650,000 distinct words (a legal body, unauthenticated
    # in open mode) used to raise the server by 1.5 GB, a statement prepared
    # per word; what one request takes must stay within the body budget.
    words = distinct_words(650_000)
    large = search_body(" ".join(words))
    assert 3_700_000 < len(large) < 4 * 1024 * 1024
    # Decisions made of the query's words, so every stage of the recall has
    # something to find.
    calls = [tool_call(10 + k, "record_decision", decision=" ".join(words[k * 7:k * 7 + 4]),
                       outcome=" ".join(words[k * 7 + 4:k * 7 + 7]), relation="caused", task_tag="hostile")
             for k in range(3)]
    rise, answer = peak_rise(tmp_path, transport, calls + [search_body("warm up")], large)
    assert rise <= BOUND_KIB, rise
    assert answer.startswith("HTTP/1.1 200 ") if transport == "http" else "Found 3 memories" in answer, answer


@pytest.mark.parametrize("transport", ["http", "stdio"])
def test_a_query_of_many_words_scores_within_the_budget(tmp_path, transport):
    # A keyword search of 20,000 distinct words beside 30 common ones (240 KB)
    # used to count every query word for every chunk holding a common one:
    # 1.4 GB over 3,000 decisions, once the store's keyword index was read.
    common = [f"common{i}" for i in range(30)]
    calls = [tool_call(10 + i, "record_decision", decision=" ".join(common[i % 30:i % 30 + 4]) + f" decision{i}",
                       outcome=" ".join(common[i % 27:i % 27 + 3]) + f" outcome{i}", relation="caused",
                       task_tag="wide")
             for i in range(3000)]
    large = tool_call(1, "search_causal", query=" ".join([f"absent{i:05d}" for i in range(20_000)] + common))
    # The first search of a state scores in SQL; the next ones read the index.
    rise, answer = peak_rise(tmp_path, transport, calls, large, repeat=3)
    assert rise <= BOUND_KIB, rise
    assert answer.startswith("HTTP/1.1 200 ") if transport == "http" else "Found 5 past episode(s)" in answer, answer


@pytest.mark.parametrize("request_head, status", [
    (b"GET /healthz HTTP/1.1\r\n", 400),
    (b"GET /metrics HTTP/1.1\r\n", 400),
    (b"POST /mcp HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\n" % len(PING), 400),
    (b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n", 400),
    (b"GET /healthz HTTP/1.0\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n", 400),
    (b"GET /healthz HTTP/1.0\r\n", 200),
    (b"GET /metrics HTTP/1.0\r\n", 200),
    (b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n", 200),
])
def test_http11_requests_name_one_host(tmp_path, request_head, status):
    with Server(tmp_path) as s:
        with connect(s.port) as c:
            c.sendall(request_head + b"Connection: close\r\n\r\n" + (PING if b"/mcp" in request_head else b""))
            closed, data = read_until_closed(c)
        assert closed and int(data.split(b" ")[1]) == status, data
        assert s.stop() == 0
