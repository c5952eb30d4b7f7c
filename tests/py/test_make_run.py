"""`make run` keeps standard output for MCP alone."""
import os
import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[2]
REPLY = '{"jsonrpc":"2.0","id":0,"result":{}}\n'


def write_tool(path, body):
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)


def test_install_output_goes_to_standard_error(tmp_path):
    # A stand-in environment: its pip chatters on standard output, its
    # server answers one line.
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    write_tool(venv / "bin" / "python", 'echo "Processing ./quorvel (install chatter)"\n')
    write_tool(venv / "bin" / "quorvel", f"printf '{REPLY.strip()}\\n'\n")
    r = subprocess.run(["make", "-s", "-C", str(ROOT), "run", f"VENV={venv}", f"PY={venv}/bin/python"],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
                       env={k: v for k, v in os.environ.items() if not k.startswith("MAKE")})
    assert r.returncode == 0, r.stderr
    assert r.stdout == REPLY
    assert "install chatter" in r.stderr
