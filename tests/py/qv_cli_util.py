"""Helpers of the command-line tests: the installed `quorvel`, a clean
environment (with a fake model), Grok session directories, and raw rows (chunks, causal edges, predictions) written with
sqlite3 into a store file that the command migrated."""
import fcntl
import json
import os
import shutil
import sqlite3
import struct
import subprocess
import sys

QUORVEL = shutil.which("quorvel", path=os.path.dirname(sys.executable)) or shutil.which("quorvel")

NOW = 1_700_000_000
DAY = 86400


# The byte a run locks in the files it claims: far past every byte SQLite locks.
CLAIM_BYTE = 1 << 62


def claim(path):
    """Claims the file at `path` (made when missing) as a live writer or run
    does, with an open-file-description lock on the claim byte, so that no
    sweep of another process removes it, whatever pid its name carries.
    Closing the returned descriptor lets the claim go."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, CLAIM_BYTE, 1, 0))
    return fd


def clean_env(tmp_path):
    """No QUORVEL_ settings; HOME, the config file and the default database under tmp_path."""
    e = {k: v for k, v in os.environ.items() if not k.startswith("QUORVEL_")}
    e["HOME"] = str(tmp_path / "home")
    e["QUORVEL_CONFIG"] = str(tmp_path / "config.json")
    e["QUORVEL_DB"] = str(tmp_path / "default.db")
    return e


def model_env(tmp_path, fake=None):
    """clean_env without DEEPSEEK_API_KEY, loopback unproxied, and the chat
    endpoint of a FakeEndpoints when one is given."""
    env = clean_env(tmp_path)
    env.pop("DEEPSEEK_API_KEY", None)
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost"
    if fake is not None:
        env.update({"QUORVEL_LLM_API": fake.base_url + "/v1", "QUORVEL_LLM_KEY": "k"})
    return env


def grok_session(path, texts=()):
    """A Grok session directory whose chat log holds one assistant line per text."""
    path.mkdir(parents=True)
    with open(path / "chat_history.jsonl", "w", encoding="utf-8") as f:
        for t in texts:
            f.write(json.dumps({"type": "assistant", "content": t}, ensure_ascii=False) + "\n")
    return path


def run(env, *args, cwd=None):
    return subprocess.run([QUORVEL, *args], env=env, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=60)


def fold(db):
    """Folds a store's write-ahead log into its file."""
    con = sqlite3.connect(db)
    try:
        con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    finally:
        con.close()


class Rows:
    """Writes rows straight into a migrated store file."""

    def __init__(self, path):
        self.con = sqlite3.connect(path, isolation_level=None)

    def chunk(self, text):
        self.con.execute("INSERT OR IGNORE INTO chunks (id, text, created_at) VALUES (?, ?, ?)", (text, text, NOW))
        return text

    def edge(self, decision="deploy on friday", outcome="nothing notable", tag="ops", t=NOW, confidence=0.5,
             polarity=None, discovered_by="llm_inferred", valid_to=None, influenced_by=None, superseded_by=None,
             relation="caused"):
        self.chunk(decision)
        self.chunk(outcome)
        cur = self.con.execute(
            "INSERT INTO causal_edges (from_id, to_id, relation, confidence, task_tag, event_time, discovered_at,"
            " outcome_polarity, discovered_by, valid_to, influenced_by, superseded_by)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (decision, outcome, relation, confidence, tag, t, t, polarity, discovered_by, valid_to,
             None if influenced_by is None else str(influenced_by), superseded_by))
        return cur.lastrowid

    def prediction(self, resolved, correct=None):
        self.con.execute(
            "INSERT INTO pending_predictions (created_at, option_a, option_b, verdict, method, confidence,"
            " resolved_at, correct) VALUES (?, 'a', 'b', 'prefer_a', 'graph', 0.5, ?, ?)",
            (NOW, NOW if resolved else None, correct))

    def close(self):
        self.con.close()
