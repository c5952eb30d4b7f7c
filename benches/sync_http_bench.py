"""The sync routes of `quorvel http` under a large object: PUT and GET of a
60 MB commit object while `/healthz` is polled on its own connection, beside
`/healthz` polled alone in the same run (the baseline).

Each round uploads a new object (a new name, so every PUT stores 60 MB) and
downloads it again. The server runs on --server-cpus (taskset); the poller
and the uploader are this process.

Usage: .venv/bin/python benches/sync_http_bench.py [--rounds N] [--mb N]
       [--baseline-secs S] [--server-cpus 0-3]
Needs `make install`.
"""
import argparse
import hashlib
import http.client
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from http_bench import QUORVEL, start

ADMIN = "bench-admin-token"


def commit_object(size, seed):
    """A commit object of about `size` bytes: one record line of filler."""
    record = (f"{seed:08d}" * (size // 8 + 1))[:size]
    name = hashlib.sha256(record.encode()).hexdigest()
    meta = {"format_version": 1, "hash": name, "parent": None, "message": "bench", "agent_id": "a1",
            "created_at": 1_700_000_000, "counts": {"edges": 1, "meta_edges": 0, "chunks": 0}}
    return name, f"{json.dumps(meta, separators=(',', ':'))}\n{record}\n".encode()


class Poller(threading.Thread):
    """GET /healthz back to back on one kept-alive connection until stopped."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.samples = []
        self.stop = threading.Event()

    def run(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        while not self.stop.is_set():
            t = time.perf_counter()
            conn.request("GET", "/healthz")
            r = conn.getresponse()
            r.read()
            assert r.status == 200
            self.samples.append(time.perf_counter() - t)
        conn.close()


def request(port, method, path, body=None, token=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    headers = {"Authorization": f"Bearer {token}"} if token else {}
    t = time.perf_counter()
    conn.request(method, path, body=body, headers=headers)
    r = conn.getresponse()
    data = r.read()
    elapsed = time.perf_counter() - t
    conn.close()
    return r.status, data, elapsed


def poll_alone(port, secs):
    p = Poller(port)
    p.start()
    time.sleep(secs)
    p.stop.set()
    p.join()
    return p.samples


def pct(samples, p):
    s = sorted(samples)
    return s[min(len(s) - 1, int(len(s) * p / 100))]


def ms(x):
    return f"{x * 1000:.2f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--mb", type=int, default=60)
    ap.add_argument("--baseline-secs", type=float, default=5)
    ap.add_argument("--server-cpus", default="0-3")
    args = ap.parse_args()
    size = args.mb * 1000 * 1000

    with tempfile.TemporaryDirectory() as d:
        d = pathlib.Path(d)
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVEL_")}
        env.update(HOME=str(d), QUORVEL_DB=str(d / "mem.db"), QUORVEL_CONFIG=str(d / "none.json"),
                   QUORVEL_SYNC_ROOT=str(d / "sync"), QUORVEL_ADMIN_TOKEN=ADMIN, NO_PROXY="*")
        proc, port = start(["taskset", "-c", args.server_cpus, QUORVEL, "http", "--port", "0"], env)
        try:
            status, body, _ = request(port, "POST", "/agents/a1/register", token=ADMIN)
            assert status == 200, body
            token = json.loads(body)["token"]
            objects = [commit_object(size, i) for i in range(args.rounds)]

            alone = poll_alone(port, args.baseline_secs)
            poller = Poller(port)
            poller.start()
            puts, gets = [], []
            for name, obj in objects:
                status, body, t = request(port, "PUT", f"/agents/a1/objects/{name}", obj, token)
                assert status == 201, body
                puts.append(t)
                status, body, t = request(port, "GET", f"/agents/a1/objects/{name}", token=token)
                assert status == 200 and body == obj
                gets.append(t)
            poller.stop.set()
            poller.join()
        finally:
            proc.terminate()
            proc.wait()

    load = os.getloadavg()[0]
    print(f"\n{args.mb} MB object, {args.rounds} rounds, server on cpus {args.server_cpus}, "
          f"load average {load:.1f}\n")
    print("| request | n | p50 ms | p99 ms | max ms | mean ms | throughput |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for label, s, unit in (("PUT object", puts, "MB/s"), ("GET object", gets, "MB/s"),
                           ("`/healthz` alone (baseline)", alone, "req/s"),
                           ("`/healthz` during PUT/GET", poller.samples, "req/s")):
        mean = statistics.fmean(s)
        rate = f"{args.mb / mean:.0f} MB/s" if unit == "MB/s" else f"{1 / mean:,.0f} req/s"
        print(f"| {label} | {len(s)} | {ms(pct(s, 50))} | {ms(pct(s, 99))} | {ms(max(s))} | {ms(mean)} | {rate} |")


if __name__ == "__main__":
    sys.exit(main())
