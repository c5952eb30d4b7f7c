"""A running `quorvel http` for the end-to-end tests: started with `--port 0`
on a temporary database, its port read from the "Listening on" banner, its
standard error collected line by line."""
import http.client
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import threading

QUORVEL = shutil.which("quorvel", path=os.path.dirname(sys.executable)) or shutil.which("quorvel")
START_TIMEOUT = 30


def server_env(tmp_path, **extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QUORVEL_", "DEEPSEEK_"))}
    env.update(HOME=str(tmp_path), QUORVEL_DB=str(tmp_path / "mem.db"),
               QUORVEL_CONFIG=str(tmp_path / "absent-config.json"), NO_COLOR="1", NO_PROXY="*")
    env.update(extra)
    return env


class Server:
    """A running `quorvel http`; standard error is collected line by line."""

    def __init__(self, tmp_path, args=(), **env):
        self.proc = subprocess.Popen([QUORVEL, "http", "--port", "0", *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=server_env(tmp_path, **env))
        self.lines = []
        self._queue = queue.Queue()
        self._pump_thread = threading.Thread(target=self._pump, daemon=True)
        self._pump_thread.start()
        self.port = None
        while self.port is None:
            line = self._queue.get(timeout=START_TIMEOUT)
            if line is None:
                raise AssertionError(f"server ended before listening: {self.lines}")
            m = re.match(r"Listening on http://[^ ]*:(\d+)/mcp$", line)
            if m:
                self.port = int(m.group(1))
        self.db = tmp_path / "mem.db"

    def _pump(self):
        for raw in self.proc.stderr:
            line = raw.decode().rstrip("\n")
            self.lines.append(line)
            self._queue.put(line)
        self._queue.put(None)

    def request(self, method, path, body=None, headers=None, host=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            conn.putheader("Host", host if host is not None else f"127.0.0.1:{self.port}")
            data = body.encode() if isinstance(body, str) else body
            for k, v in (headers or {}).items():
                conn.putheader(k, v)
            if data is not None:
                conn.putheader("Content-Length", str(len(data)))
            conn.endheaders()
            if data:
                conn.send(data)
            resp = conn.getresponse()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
        finally:
            conn.close()

    def rpc(self, message, headers=None, host=None):
        h = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
        h.update(headers or {})
        return self.request("POST", "/mcp", json.dumps(message), h, host)

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        code = self.proc.wait(timeout=30)
        self._pump_thread.join(timeout=30)  # every line of standard error read
        return code

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


def call(name, arguments, rid=1):
    return {"jsonrpc": "2.0", "id": rid, "method": "tools/call", "params": {"name": name, "arguments": arguments}}
