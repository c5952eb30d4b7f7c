"""`make run` keeps standard output for MCP alone."""
import os
import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[2]
REPLY = '{"jsonrpc":"2.0","id":0,"result":{}}\n'


def write_tool(path, body):
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)


def run_make(tmp_path, pip_body):
    # A stand-in environment: its pip prints what pip and ninja print, its
    # server answers one line.
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    write_tool(venv / "bin" / "python", pip_body)
    write_tool(venv / "bin" / "quorvel", f"printf '{REPLY.strip()}\\n'\n")
    return subprocess.run(["make", "-s", "-C", str(ROOT), "run", f"VENV={venv}", f"PY={venv}/bin/python"],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
                          env={k: v for k, v in os.environ.items() if not k.startswith("MAKE")})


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
