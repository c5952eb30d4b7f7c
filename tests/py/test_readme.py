"""The README documents how to connect an MCP host and every setting the code reads."""
import importlib.util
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


def layout_table():
    """The folders of each row of the layout table, top to bottom."""
    section = README.split("## Layout", 1)[1].split("\n## ", 1)[0]
    return [re.findall(r"`([^`]+)`", row) for row in re.findall(r"^\| (`[^|]+`) \|", section, re.M)]


def layout_rows():
    return {folder for row in layout_table() for folder in row}


def test_layout_table_names_every_source_folder():
    skip = {"build", "node_modules", "__pycache__"}
    folders = set()
    for top in ("corelib", "cli", "pymodule", "tests", "benches", "scripts", "cmake", "third_party"):
        for path in [ROOT / top, *(ROOT / top).rglob("*")] if top != "third_party" else [ROOT / top]:
            rel = path.relative_to(ROOT)
            holds_files = any(p.is_file() for p in path.iterdir()) if path.is_dir() else False
            if holds_files and not skip & set(rel.parts) and not any(p.startswith(".") for p in rel.parts):
                folders.add(rel.as_posix())
    assert sorted(folders - layout_rows()) == []


def test_layout_table_lists_a_folder_below_every_folder_it_may_include():
    spec = importlib.util.spec_from_file_location("check_includes", ROOT / "scripts" / "check_includes.py")
    check = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(check)
    rules, _, _ = check.read_rules(ROOT / "scripts" / "include_rules.txt")
    reach = check.closure(rules)
    assert sorted(set(rules) - layout_rows()) == []
    rows = [[(folder, check.rule_of(folder, rules)) for folder in row] for row in layout_table()]
    upward = [f"{a} may include {b}, listed below it"
              for i, row in enumerate(rows) for below in rows[i + 1:]
              for a, rule_a in row for b, rule_b in below
              if rule_a and rule_b and rule_b != rule_a and rule_b in reach[rule_a]]
    assert upward == []


def test_tool_table_lists_every_tool():
    tools = json.loads((ROOT / "tests/cpp/golden/tools_list.json").read_text())
    tools = tools["tools"] if isinstance(tools, dict) else tools
    section = README.split("The seventeen tools", 1)[1].split("\n\n", 2)[1]
    listed = re.findall(r"^\| `([a-z_]+)` \| ", section, re.M)
    assert sorted(t["name"] for t in tools) == sorted(listed)


def test_code_style_names_the_warning_kinds_the_builds_leave_out_or_keep_as_warnings():
    cmake = (ROOT / "CMakeLists.txt").read_text()
    paragraph = README.split("## Code style", 1)[1].split("\n\n", 2)[1]
    kept = paragraph.split("(`-Wno-error=`):", 1)[1].split(".", 1)[0]
    assert sorted(re.findall(r"`([a-z-]+)`", kept)) == sorted(set(re.findall(r"-Wno-error=([a-z-]+)", cmake)))
    named = set(re.findall(r"`-W([a-z-]+)`", paragraph)) | set(re.findall(r"`([a-z-]+)`", paragraph))
    assert sorted(set(re.findall(r"-Wno-(?!error)([a-z-]+)", cmake)) - named) == []
