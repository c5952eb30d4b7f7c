"""The installed package: one abi3 module that imports as quorvel."""
import pathlib
import subprocess
import sys
import zipfile

import quorvel

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_version_and_doc():
    assert quorvel.__version__ == "0.10.0"
    assert quorvel.__doc__ == "quorvel: an agent memory system with a causal core."


def test_module_is_abi3():
    assert pathlib.Path(quorvel.__file__).name == "quorvel.abi3.so"


def test_wheel_is_tagged_cp39_abi3(tmp_path):
    subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "-q", "--no-deps", "--no-build-isolation",
         "-w", str(tmp_path), str(ROOT)],
        check=True,
    )
    wheels = list(tmp_path.glob("quorvel-0.10.0-*.whl"))
    assert len(wheels) == 1
    assert "-cp39-abi3-" in wheels[0].name
    with zipfile.ZipFile(wheels[0]) as zf:
        assert "quorvel.abi3.so" in zf.namelist()
