"""scripts/setup.sh on a machine whose python3 lacks what a virtual environment needs."""
import os
import pathlib
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def write_tool(path, body):
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)


def test_missing_python3_venv_is_detected(tmp_path):
    # A copy of the script in an empty checkout, with tools that report every
    # package installed but python3-venv, and a python3 without ensurepip (as
    # Debian's own python3 is until python3-venv is installed).
    (tmp_path / "scripts").mkdir()
    shutil.copy(ROOT / "scripts" / "setup.sh", tmp_path / "scripts" / "setup.sh")
    bin_dir, no_ensurepip, log = tmp_path / "bin", tmp_path / "no-ensurepip" / "ensurepip", tmp_path / "apt.log"
    bin_dir.mkdir()
    no_ensurepip.mkdir(parents=True)
    (no_ensurepip / "__init__.py").write_text("raise ModuleNotFoundError(\"No module named 'ensurepip'\")\n")
    write_tool(bin_dir / "dpkg-query",
               'case "$*" in *" python3-venv") exit 1;; esac\nprintf "install ok installed"\n')
    write_tool(bin_dir / "apt-get", f'echo "$*" >> "{log}"\n')
    write_tool(bin_dir / "sudo", 'exec "$@"\n')
    write_tool(bin_dir / "python3",
               'if [ "$1 $2" = "-m venv" ]; then echo "ensurepip is not available" >&2; exit 1; fi\n'
               f'PYTHONPATH="{no_ensurepip.parent}" exec "{sys.executable}" "$@"\n')
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")
    r = subprocess.run(["bash", str(tmp_path / "scripts" / "setup.sh")], env=env, capture_output=True, text=True,
                       timeout=120)
    installs = [line for line in log.read_text().splitlines() if " install " in f" {line} "] if log.exists() else []
    assert any("python3-venv" in line.split() for line in installs), (r.stderr, installs)
    # Still unable (the fake apt-get installs nothing): a clear refusal and no half-made environment.
    assert r.returncode != 0
    assert "install python3-venv" in r.stderr
    assert not (tmp_path / ".venv").exists()
