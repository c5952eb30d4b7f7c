"""Retrieval quality of `search_memory` and `search_causal`: recall@5 on a
held-out set (benches/recall_quality_set.py) beside plain BM25 and plain
cosine over the same texts, without embeddings and with a real sentence
model (all-MiniLM-L6-v2 behind benches/minilm_server.py).

Each question has exactly one lesson; recall@5 is the share of questions whose
lesson is among the first five results. Every configuration runs in a fresh
process on a fresh in-memory store (the embedder is chosen once per process).

Usage: .venv/bin/python benches/recall_quality.py [--no-model] [--verbose]
(`make bench-recall` installs the packages and runs it).
"""

from __future__ import annotations

import argparse
import json
import math
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import recall_quality_set as dataset  # noqa: E402

K = 5
RECORDED_ID = re.compile(r"id: (\d+)\)")
MEMORY_HIT = re.compile(r"^  #\d+ \(#(\d+)\)", re.M)
CAUSAL_HIT = re.compile(r"^\d+\. \(#(\d+)\)", re.M)
MODE = re.compile(r"^\[unified/(\w+)\]")


# --- baselines over the same texts ------------------------------------------

_BM25_STOP = {"a", "an", "and", "are", "as", "at", "be", "by", "for", "from", "how", "i", "in", "is", "it", "of",
              "on", "or", "should", "so", "that", "the", "to", "was", "we", "were", "what", "when", "where",
              "which", "while", "with", "do", "does", "can", "our", "my", "us", "they", "them", "their", "its"}


def bm25_tokens(text: str) -> list[str]:
    return [t for t in re.findall(r"[a-z0-9]+", text.lower()) if t not in _BM25_STOP]


def bm25_rank(docs: list[str], query: str, k1: float = 1.2, b: float = 0.75) -> list[int]:
    toks = [bm25_tokens(d) for d in docs]
    n = len(docs)
    avg = sum(len(t) for t in toks) / n
    df: dict[str, int] = {}
    for t in toks:
        for w in set(t):
            df[w] = df.get(w, 0) + 1
    q = set(bm25_tokens(query))
    scores = []
    for i, t in enumerate(toks):
        s = 0.0
        for w in q:
            f = t.count(w)
            if f:
                idf = math.log((n - df[w] + 0.5) / (df[w] + 0.5) + 1.0)
                s += idf * f * (k1 + 1) / (f + k1 * (1 - b + b * len(t) / avg))
        scores.append((s, i))
    return [i for s, i in sorted(scores, key=lambda x: (-x[0], x[1])) if s > 0]


def embed(api: str, text: str) -> list[float]:
    req = urllib.request.Request(f"{api}/embeddings", data=json.dumps({"model": "m", "input": text}).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.loads(r.read())["data"][0]["embedding"]


def cosine_rank(api: str, docs: list[str], query: str, cache: dict[str, list[float]]) -> list[int]:
    def vec(t: str) -> list[float]:
        if t not in cache:
            cache[t] = embed(api, t)
        return cache[t]

    qv = vec(query)
    scores = [(sum(a * b for a, b in zip(qv, vec(d))), i) for i, d in enumerate(docs)]
    return [i for s, i in sorted(scores, key=lambda x: (-x[0], x[1]))]


# --- the system, in a child process -----------------------------------------

def child(limit: int) -> None:
    from quorvel import Quorvel

    records, questions = dataset.build()
    mem = Quorvel.in_memory()
    lesson_edge: dict[int, int] = {}
    t0 = time.perf_counter()
    for decision, outcome, lesson in records:
        out = mem.record_decision(decision, outcome, "caused", "ops")
        m = RECORDED_ID.search(out)
        if not m:
            raise SystemExit(f"record_decision failed: {out}")
        if lesson is not None:
            lesson_edge[lesson] = int(m.group(1))
    record_s = time.perf_counter() - t0
    rows = []
    t0 = time.perf_counter()
    for text, lesson in questions:
        memory_out = mem.search_memory(text, limit=limit)
        causal_out = mem.search_causal(query=text, limit=limit)
        mode = MODE.match(memory_out)
        rows.append({
            "lesson": lesson,
            "edge": lesson_edge[lesson],
            "memory": [int(x) for x in MEMORY_HIT.findall(memory_out)],
            "causal": [int(x) for x in CAUSAL_HIT.findall(causal_out)],
            "mode": mode.group(1) if mode else "?",
        })
    json.dump({"rows": rows, "record_s": record_s, "search_s": time.perf_counter() - t0}, sys.stdout)


def run_child(api: str | None, limit: int) -> dict:
    with tempfile.TemporaryDirectory() as home:
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVEL_") and k != "DEEPSEEK_API_KEY"}
        env.update(HOME=home, QUORVEL_CONFIG=os.path.join(home, "config.json"), QUORVEL_NO_LLM_POLARITY="1",
                   NO_PROXY="127.0.0.1,localhost", QUORVEL_LOG="")
        if api:
            env.update(QUORVEL_EMBED_API=api, QUORVEL_EMBED_KEY="bench", QUORVEL_EMBED_MODEL="all-MiniLM-L6-v2")
        out = subprocess.run([sys.executable, __file__, "--child", "--limit", str(limit)], env=env, check=True,
                             capture_output=True, text=True)
        return json.loads(out.stdout)


def recall_at(ranked: list[list[int]], wanted: list[int], k: int = K) -> float:
    return sum(1 for r, w in zip(ranked, wanted) if w in r[:k]) / len(wanted)


def start_model_server() -> tuple[subprocess.Popen, str]:
    proc = subprocess.Popen([sys.executable, str(HERE / "minilm_server.py")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().strip()
    if not line.startswith("http"):
        proc.kill()
        raise SystemExit("minilm_server did not start")
    return proc, line


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--limit", type=int, default=K)
    ap.add_argument("--no-model", action="store_true", help="skip the runs with embeddings")
    ap.add_argument("--verbose", action="store_true", help="print each question's ranks")
    args = ap.parse_args()
    if args.child:
        child(args.limit)
        return 0

    records, questions = dataset.build()
    texts = [f"{d} {o}" for d, o, _ in records]  # the text the system embeds for an edge
    lesson_doc = {lesson: i for i, (_, _, lesson) in enumerate(records) if lesson is not None}
    wanted = [lesson_doc[lesson] for _, lesson in questions]
    print(f"set: {len(dataset.LESSONS)} lessons, {len(records) - len(dataset.LESSONS)} distractors, "
          f"{len(questions)} questions; recall@{K}; load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")

    bm25 = [bm25_rank(texts, q) for q, _ in questions]
    table = {"plain BM25": {"without": recall_at(bm25, wanted), "with": recall_at(bm25, wanted)}}

    runs = {"without": run_child(None, args.limit)}
    server = None
    if not args.no_model:
        server, api = start_model_server()
        try:
            cache: dict[str, list[float]] = {}
            cos = [cosine_rank(api, texts, q, cache) for q, _ in questions]
            table["plain cosine"] = {"without": None, "with": recall_at(cos, wanted)}
            runs["with"] = run_child(api, args.limit)
        finally:
            server.stdin.close()
            server.wait(timeout=30)

    for op in ("memory", "causal"):
        name = "search_memory" if op == "memory" else "search_causal"
        table[name] = {}
        for cond, run in runs.items():
            ranked = [r[op] for r in run["rows"]]
            table[name][cond] = recall_at(ranked, [r["edge"] for r in run["rows"]])

    print(f"\n| recall@{K} | with embeddings | without |\n|---|---|---|")
    for name in ("search_memory", "search_causal", "plain cosine", "plain BM25"):
        if name not in table:
            continue
        cells = [table[name].get(c) for c in ("with", "without")]
        print(f"| {name} | " + " | ".join("—" if v is None else f"{v:.2f}" for v in cells) + " |")
    for cond, run in runs.items():
        modes: dict[str, int] = {}
        for r in run["rows"]:
            modes[r["mode"]] = modes.get(r["mode"], 0) + 1
        print(f"{cond} embeddings: search_memory modes {modes}; recording {run['record_s']:.1f} s, "
              f"{len(questions)} x 2 searches {run['search_s']:.1f} s")

    if "with" in table["search_memory"] and "plain cosine" in table:
        ok = table["search_memory"]["with"] >= table["plain cosine"]["with"]
        print(f"aim with embeddings (search_memory >= plain cosine): {'met' if ok else 'MISSED'}")
    ok = table["search_memory"]["without"] >= table["plain BM25"]["without"]
    print(f"aim without embeddings (search_memory >= plain BM25): {'met' if ok else 'MISSED'}")

    if args.verbose:
        for cond, run in runs.items():
            print(f"\n{cond} embeddings: question, lesson edge, position in search_memory / search_causal")
            for (q, _), r in zip(questions, run["rows"]):
                pos = [r[op].index(r["edge"]) + 1 if r["edge"] in r[op] else "-" for op in ("memory", "causal")]
                print(f"  {pos[0]!s:>2} {pos[1]!s:>2}  #{r['edge']:<4} {q}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
