"""How much memory and time one large tool call takes: a fresh server on a
copy of a store receives one call whose text argument is a ~3.8 MiB query of
distinct random words (a legal body under the 4 MiB limit); the serving
process's peak resident memory (VmHWM from /proc) is read before and after,
and the call is timed.

    python benches/one_request_peak.py [--db STORE] [--transport http|stdio] [--tool search_memory]
                                       [--shape distinct|repeated|cjk|camel] [--letters 5] [--mib 3.8]
                                       [--repeat 1] [--answer FILE]

--db serves a copy of that store (one built by `benches/fts5_side_by_side.py
build`); without it, a new empty store. Over HTTP the server runs in open
mode (no token). --repeat sends the same call that many times in a row on the
same server. --answer writes the answer text (for comparing two builds).
"""
import argparse
import json
import os
import pathlib
import random
import re
import shutil
import socket
import string
import subprocess
import sys
import tempfile
import threading
import time

QUORVEL = shutil.which("quorvel", path=os.path.dirname(os.path.abspath(sys.executable))) or shutil.which("quorvel")

# The text argument each tool takes, beside fixed others.
TOOLS = {
    "search_memory": ("query", {}),
    "search_causal": ("query", {}),
    "search_facts": ("query", {}),
    "trace_cause": ("outcome_description", {}),
    "trace_cause_chain": ("outcome_description", {}),
    "intervention_query": ("action", {}),
    "counterfactual_query": ("decision", {"alternative": "use a queue"}),
    "reconstruct_lesson": ("query", {}),
    "record_decision": ("decision", {"outcome": "it worked", "relation": "caused", "task_tag": "bench"}),
    "record_fact": ("value", {"key": "bench"}),
    "remember": ("messages", {}),
}


def status_kib(pid, key):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def distinct_words(letters, mib, seed=7):
    """Distinct random lowercase words of `letters` letters, blank-separated,
    filling about `mib` MiB."""
    rng = random.Random(seed)
    count = int(mib * 1024 * 1024) // (letters + 1)
    seen = set()
    while len(seen) < count:
        seen.add("".join(rng.choices(string.ascii_lowercase, k=letters)))
    return " ".join(sorted(seen, key=lambda w: rng.random()))


def shaped_text(shape, letters, mib, seed=7):
    """Other texts of about `mib` MiB: `repeated` one-letter words (the most
    tokens per byte of ASCII), `cjk` ideographs without blanks (one token per
    character pair), `camel` camel-case words (a token per part besides the
    word)."""
    rng = random.Random(seed)
    size = int(mib * 1024 * 1024)
    if shape == "repeated":
        return " ".join(rng.choice("bcdefghjklmnopqrstuvwxyz") for _ in range(size // 2))
    if shape == "cjk":
        return "".join(chr(0x4E00 + rng.randrange(20000)) for _ in range(size // 3))
    if shape == "camel":
        parts = ["".join(rng.choices(string.ascii_lowercase, k=2)) for _ in range(size // 3)]
        return " ".join("".join(p.capitalize() if i % 40 else p for i, p in enumerate(parts[j:j + 40]))
                        for j in range(0, len(parts), 40))
    return distinct_words(letters, mib, seed)


def call(tool, text, ident=1):
    name, extra = TOOLS[tool]
    args = dict(extra)
    args[name] = text
    return json.dumps({"jsonrpc": "2.0", "id": ident, "method": "tools/call",
                       "params": {"name": tool, "arguments": args}}, ensure_ascii=False).encode()


class Stdio:
    def __init__(self, env):
        self.proc = subprocess.Popen([QUORVEL], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        self.send(json.dumps({"jsonrpc": "2.0", "id": 0, "method": "initialize",
                              "params": {"protocolVersion": "2025-03-26", "capabilities": {},
                                         "clientInfo": {"name": "bench", "version": "1"}}}).encode())
        self.proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')

    def send(self, body):
        self.proc.stdin.write(body + b"\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


class Http:
    def __init__(self, env):
        self.proc = subprocess.Popen([QUORVEL, "http", "--host", "127.0.0.1", "--port", "0"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     env=env)
        self.port = None
        for raw in self.proc.stderr:
            m = re.match(r"Listening on http://[^ ]*:(\d+)/mcp", raw.decode())
            if m:
                self.port = int(m.group(1))
                break
        threading.Thread(target=lambda: [None for _ in self.proc.stderr], daemon=True).start()

    def send(self, body):
        head = (f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\nContent-Type: application/json\r\n"
                f"Accept: application/json, text/event-stream\r\n"
                f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
        with socket.create_connection(("127.0.0.1", self.port), timeout=600) as s:
            s.sendall(head + body)
            data = b""
            while True:
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                data += chunk
        head, _, payload = data.partition(b"\r\n\r\n")
        status = int(head.split(b" ")[1])
        if status != 200:
            return {"status": status}
        return json.loads(payload)

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=60)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--db")
    ap.add_argument("--transport", choices=["http", "stdio"], default="http")
    ap.add_argument("--tool", choices=sorted(TOOLS), default="search_memory")
    ap.add_argument("--shape", choices=["distinct", "repeated", "cjk", "camel"], default="distinct")
    ap.add_argument("--letters", type=int, default=5)
    ap.add_argument("--mib", type=float, default=3.8)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--answer")
    args = ap.parse_args()

    work = pathlib.Path(tempfile.mkdtemp(prefix="qv-peak-"))
    db = work / "mem.db"
    if args.db:
        shutil.copy(args.db, db)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QUORVEL_", "DEEPSEEK_"))}
    env.update(QUORVEL_DB=str(db), HOME=str(work), QUORVEL_CONFIG=str(work / "absent.json"), NO_PROXY="*")
    text = shaped_text(args.shape, args.letters, args.mib)
    body = call(args.tool, text)
    server = (Http if args.transport == "http" else Stdio)(env)
    try:
        server.send(call("search_memory", "warm up"))
        before = status_kib(server.proc.pid, "VmHWM")
        rss = status_kib(server.proc.pid, "VmRSS")
        times = []
        for _ in range(args.repeat):
            start = time.monotonic()
            reply = server.send(body)
            times.append(time.monotonic() - start)
        peak = status_kib(server.proc.pid, "VmHWM")
        answer = reply.get("result", reply)
        if args.answer:
            pathlib.Path(args.answer).write_text(json.dumps(answer, ensure_ascii=False))
        print(json.dumps({
            "tool": args.tool, "transport": args.transport, "db": args.db, "shape": args.shape,
            "words": text.count(" ") + 1,
            "letters": args.letters, "body_mib": round(len(body) / 2**20, 2),
            "rss_before_mib": round(rss / 1024, 1), "hwm_before_mib": round(before / 1024, 1),
            "hwm_after_mib": round(peak / 1024, 1), "rise_mib": round((peak - rss) / 1024, 1),
            "seconds": [round(t, 2) for t in times],
            "answer_head": json.dumps(answer, ensure_ascii=False)[:160],
        }))
    finally:
        server.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
