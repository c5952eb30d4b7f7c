"""The README documents how to connect an MCP host and every setting the code reads."""
import json
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text()


def settings_read_by_code():
    names = set()
    for folder in ("corelib", "cli", "pymodule"):
        for path in (ROOT / folder).rglob("*.[ch]*"):
            names.update(re.findall(r'"((?:QUORVEL_[A-Z_]+)|DEEPSEEK_API_KEY|NO_COLOR)"', path.read_text()))
    return names


def test_every_setting_has_a_row_with_its_default():
    rows = {m.group(1): m.group(2) for m in re.finditer(r"^\| `([A-Z_]+)`[^|]*\|[^|]*\| (.+) \|$", README, re.M)}
    names = settings_read_by_code()
    assert {"QUORVEL_LLM_MODEL", "QUORVEL_EMBED_MODEL", "QUORVEL_DB"} <= names
    assert sorted(names - rows.keys()) == []
    assert rows["QUORVEL_LLM_MODEL"] == "`deepseek-chat`"
    assert rows["QUORVEL_EMBED_MODEL"] == "`text-embedding-3-small`"


def test_mcp_host_entry_starts_the_installed_command():
    (block,) = [b for b in re.findall(r"```json\n(.*?)```", README, re.S) if "mcpServers" in b]
    entry = json.loads(block)["mcpServers"]["quorvel"]
    assert set(entry) == {"command", "args", "env"}
    venv = re.search(r"^VENV := (\S+)$", (ROOT / "Makefile").read_text(), re.M).group(1)
    assert entry["command"].endswith(f"/{venv}/bin/quorvel")
    assert f"`{venv}/bin/quorvel`" in README  # where `make install` puts it
