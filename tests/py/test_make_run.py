"""`make run` keeps standard output for MCP alone, and installs only a tree
that changed since the last install, one install at a time."""
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
REPLY = '{"jsonrpc":"2.0","id":0,"result":{}}\n'
# Where an install leaves the digest of the tree it installed.
DIGEST = ".quorvel-tree-digest"


def write_tool(path, body):
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)


def make_env():
    return {k: v for k, v in os.environ.items() if not k.startswith("MAKE")}


def run_make(tmp_path, pip_body):
    # A stand-in environment: its pip prints what pip and ninja print, its
    # server answers one line.
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    write_tool(venv / "bin" / "python", pip_body)
    write_tool(venv / "bin" / "quorvel", f"printf '{REPLY.strip()}\\n'\n")
    return subprocess.run(["make", "-s", "-C", str(ROOT), "run", f"VENV={venv}", f"PY={venv}/bin/python"],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120, env=make_env())


def test_install_output_goes_to_standard_error(tmp_path):
    r = run_make(tmp_path, 'echo "Processing ./quorvel (install chatter)"\n'
                           'echo "  [12/349] Building CXX object corelib/x.cpp.o"\n')
    assert r.returncode == 0, r.stderr
    assert r.stdout == REPLY
    # The build's progress shows while it compiles; the server says when it serves.
    assert "[12/349] Building CXX object corelib/x.cpp.o" in r.stderr
    assert "quorvel: serving MCP over stdio on" in r.stderr


def test_failed_install_shows_the_log_and_serves_nothing(tmp_path):
    r = run_make(tmp_path, 'echo "Processing ./quorvel (install chatter)"\necho "error: no compiler"\nexit 1\n')
    assert r.returncode != 0
    assert r.stdout == ""
    assert "error: no compiler" in r.stderr and "install chatter" in r.stderr
    assert "serving MCP" not in r.stderr
    assert not (tmp_path / "venv" / DIGEST).exists()


class SmallTree:
    """A tree of its own with this Makefile and install script, a setup script
    and a pip that log each run, and a server that answers one line. The pip
    removes the command and writes it again, as pip does."""

    def __init__(self, root, git):
        self.root, self.venv, self.log = root / "tree", root / "venv", root / "runs.log"
        (self.root / "scripts").mkdir(parents=True)
        (self.root / "corelib").mkdir()
        (self.root / "tests").mkdir()
        shutil.copy(ROOT / "Makefile", self.root)
        shutil.copy(ROOT / "scripts" / "install_module.sh", self.root / "scripts")
        write_tool(self.root / "scripts" / "setup.sh", f"echo setup >> {self.log}\n")
        (self.root / ".gitignore").write_text("/build/\n")
        (self.root / "corelib" / "a.cpp").write_text("int a;\n")
        (self.root / "tests" / "t.py").write_text("x = 1\n")
        if git:
            subprocess.run(["git", "init", "-q", str(self.root)], check=True)
            subprocess.run(["git", "-C", str(self.root), "add", "-A"], check=True)
        (self.venv / "bin").mkdir(parents=True)
        write_tool(root / "server", 'read line; echo "$line"\n')
        write_tool(self.venv / "bin" / "python", f'echo install >> {self.log}\n'
                   f'rm -f "$(dirname "$0")/quorvel"\ncp {root / "server"} "$(dirname "$0")/quorvel"\n')

    def start(self):
        return subprocess.Popen(["make", "-s", "-C", str(self.root), "run", f"VENV={self.venv}",
                                 f"PY={self.venv}/bin/python"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=make_env())

    def runs(self):
        return self.log.read_text().split() if self.log.exists() else []


def serve(procs):
    outs = [p.communicate(REPLY, timeout=120) for p in procs]
    for p, (out, err) in zip(procs, outs):
        assert (p.returncode, out) == (0, REPLY), err
    return outs


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


CHANGES = {
    "nothing": (lambda t: None, False),
    "a source edited": (lambda t: write(t.root / "corelib" / "a.cpp", "int b;\n"), True),
    "a source added": (lambda t: write(t.root / "corelib" / "b.h", "#pragma once\n"), True),
    "a source removed": (lambda t: (t.root / "corelib" / "a.cpp").unlink(), True),
    "the command removed": (lambda t: (t.venv / "bin" / "quorvel").unlink(), True),
    "a test edited": (lambda t: write(t.root / "tests" / "t.py", "x = 2\n"), False),
    "an ignored file": (lambda t: write(t.root / "build" / "junk.o", "o"), False),
}


@pytest.mark.parametrize("git", [True, False], ids=["git", "no git"])
@pytest.mark.parametrize("change", CHANGES)
def test_a_start_installs_only_a_changed_tree(tmp_path, git, change):
    tree = SmallTree(tmp_path, git)
    serve([tree.start()])
    assert tree.runs() == ["setup", "install"]
    alter, reinstalls = CHANGES[change]
    alter(tree)
    (out, err), = serve([tree.start()])
    assert tree.runs() == ["setup", "install"] * (2 if reinstalls else 1)
    assert ("installing into" in err) == reinstalls


def test_simultaneous_starts_install_once_and_all_serve(tmp_path):
    tree = SmallTree(tmp_path, git=True)
    serve([tree.start() for _ in range(3)])
    assert tree.runs() == ["setup", "install"]


INITIALIZE = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
    "protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}}) + "\n"


@pytest.mark.skipif(pathlib.Path(sys.prefix).resolve() != (ROOT / ".venv").resolve(),
                    reason="runs against the tree's own installed environment")
def test_hosts_starting_together_on_the_installed_tree_all_serve(tmp_path):
    env = make_env()
    env.update(QUORVEL_DB=str(tmp_path / "q.db"), QUORVEL_CONFIG=str(tmp_path / "config.json"))
    start = ["make", "-s", "-C", str(ROOT), "run"]
    # The first start installs the tree when it changed since `make install`.
    subprocess.run(start, input=INITIALIZE, capture_output=True, text=True, env=env, timeout=1800, check=True)
    digest = ROOT / ".venv" / DIGEST
    before = digest.stat()
    procs = [subprocess.Popen(start, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=env) for _ in range(3)]
    for p in procs:
        out, err = p.communicate(INITIALIZE, timeout=120)
        assert p.returncode == 0, err
        (reply,) = [json.loads(line) for line in out.splitlines()]
        assert reply["id"] == 1 and reply["result"]["serverInfo"]["name"] == "quorvel-mcp"
        assert "installing into" not in err
    after = digest.stat()
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
