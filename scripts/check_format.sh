#!/usr/bin/env bash
# Checks that every C++ source of the repository is formatted by .clang-format (make test
# runs it); with --fix, formats them in place instead. Formatting differs
# between clang-format releases: the style is pinned to Debian 12's (14).
set -euo pipefail
cd "$(dirname "$0")/.."

fmt=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$fmt" ]; then
  echo "check_format: clang-format is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi
# Tracked sources and new ones not yet added (ignored files such as build/ are left out).
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' 2>/dev/null |
  sort -u | while read -r f; do [ -f "$f" ] && echo "$f"; done)
if [ "${1:-}" = "--fix" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$fmt" -i
  exit 0
fi
if ! printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$fmt" --dry-run -Werror; then
  echo "check_format: run 'make format' (scripts/check_format.sh --fix) and commit the result" >&2
  exit 1
fi
