"""Many complete large `/mcp` bodies at once: how far the serving process's
resident memory rises, how the requests are answered, and how long a small
`search_memory` sent meanwhile waits.

--connections clients each send one whole `search_memory` call whose body is
about --body-mib MiB (a query of words drawn from --distinct ones), all at once, on loopback; one
more client sends a small search once they are under way. The serving
process's resident memory is sampled every 20 ms from /proc.

    python benches/http_queued_bodies_bench.py [--db STORE] [--connections 200] [--body-mib 3.8] [--distinct 100]

--db serves a copy of that store (for example one built by
`benches/fts5_side_by_side.py build`); without it, a new empty store.
"""
import argparse
import collections
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

QUORVEL = shutil.which("quorvel", path=os.path.dirname(os.path.abspath(__import__("sys").executable)))


def rss_mib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def search_body(query):
    return json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                       "params": {"name": "search_memory", "arguments": {"query": query}}}).encode()


def large_body(mib, distinct, seed):
    words, size, i = [], 0, seed
    while size < mib * 1024 * 1024 - 200:
        w = f"word{i * 7919 % distinct}"
        words.append(w)
        size += len(w) + 1
        i += 1
    return search_body(" ".join(words))


def post(port, body, timeout):
    """Status and seconds of one POST /mcp on its own connection."""
    head = (f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(head + body)
            data = b""
            while b"\r\n" not in data:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        status = int(data.split(b" ")[1]) if data else "closed"
    except OSError as e:
        status = type(e).__name__
    return status, time.monotonic() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--db")
    ap.add_argument("--connections", type=int, default=200)
    ap.add_argument("--body-mib", type=float, default=3.8)
    ap.add_argument("--distinct", type=int, default=100)
    ap.add_argument("--timeout", type=float, default=300)
    args = ap.parse_args()

    work = pathlib.Path(tempfile.mkdtemp(prefix="qv-bodies-"))
    db = work / "mem.db"
    if args.db:
        shutil.copy(args.db, db)
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVEL_")}
    env.update(QUORVEL_DB=str(db), HOME=str(work), NO_PROXY="*")
    proc = subprocess.Popen([QUORVEL, "http", "--host", "127.0.0.1", "--port", "0"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env=env)
    port = None
    for raw in proc.stderr:
        m = re.match(r"Listening on http://[^ ]*:(\d+)/mcp", raw.decode())
        if m:
            port = int(m.group(1))
            break
    threading.Thread(target=lambda: [None for _ in proc.stderr], daemon=True).start()
    try:
        assert post(port, search_body("warm up"), 60)[0] == 200
        bodies = [large_body(args.body_mib, args.distinct, k) for k in range(args.connections)]
        before = rss_mib(proc.pid)
        peak = [before]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                peak[0] = max(peak[0], rss_mib(proc.pid))
                time.sleep(0.02)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        results = [None] * args.connections
        small = [None]

        def client(k):
            results[k] = post(port, bodies[k], args.timeout)

        start = time.monotonic()
        threads = [threading.Thread(target=client, args=(k,)) for k in range(args.connections)]
        for t in threads:
            t.start()
        time.sleep(0.5)  # the large bodies under way
        small[0] = post(port, search_body("a small search"), args.timeout)
        for t in threads:
            t.join()
        wall = time.monotonic() - start
        stop.set()
        sampler.join()
        statuses = collections.Counter(r[0] for r in results)
        print(json.dumps({
            "connections": args.connections, "body_mib": round(len(bodies[0]) / 2**20, 2),
            "rss_before_mib": round(before), "rss_peak_mib": round(peak[0]),
            "rise_mib": round(peak[0] - before), "statuses": {str(k): v for k, v in statuses.items()},
            "small_search": {"status": small[0][0], "seconds": round(small[0][1], 2)},
            "wall_s": round(wall, 1), "load": os.getloadavg()[0]}))
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
