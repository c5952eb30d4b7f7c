#!/usr/bin/env bash
# Installs what the build and the tests need, when missing. Idempotent and
# quiet when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git clang-format
  libsqlite3-dev sqlite3 libicu-dev libcurl4-openssl-dev libssl-dev
  libboost-dev libfmt-dev nlohmann-json3-dev libgtest-dev googletest libbenchmark-dev
  python3 python3-venv python3-dev nodejs npm strace
  chromium
)
# `setup.sh tsa` (make tsa) also installs clang 16 (clang 14 cannot compile
# libstdc++ 12's mixed tuple comparisons).
if [ "${1:-}" = tsa ]; then APT_PACKAGES+=(clang-16); fi
PY_PACKAGES=(scikit-build-core pytest mcp prometheus_client)
# `--bench` (make bench) adds the load generator of the HTTP benchmark.
[ "${1:-}" = "--bench" ] && APT_PACKAGES+=(wrk)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from outside Debian on some machines.
if command -v node >/dev/null && command -v npm >/dev/null; then
  tmp=(); for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || tmp+=("$p"); done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi
# python3 from pyenv or the like serves as well as Debian's, when it can make
# a virtual environment with pip in it: Debian's own python3 imports venv
# without python3-venv, whose ensurepip the environment needs.
if command -v python3 >/dev/null && python3 -c 'import venv, ensurepip, sysconfig; assert sysconfig.get_paths()["include"]' 2>/dev/null \
   && [ -f "$(python3 -c 'import sysconfig; print(sysconfig.get_paths()["include"])')/Python.h" ]; then
  tmp=(); for p in "${missing[@]+"${missing[@]}"}"; do [[ "$p" == python3 || "$p" == python3-venv || "$p" == python3-dev ]] || tmp+=("$p"); done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ ! -x .venv/bin/python ]; then
  echo "setup: creating .venv" >&2
  if ! python3 -m venv .venv >&2; then
    rm -rf .venv  # a half-made environment would pass the check above next time
    echo "setup: python3 cannot create a virtual environment with pip; install python3-venv" >&2
    exit 1
  fi
fi
pymissing=()
for p in "${PY_PACKAGES[@]}"; do
  .venv/bin/python -m pip show -q "$p" >/dev/null 2>&1 || pymissing+=("$p")
done
if [ "${#pymissing[@]}" -gt 0 ]; then
  echo "setup: pip installing ${pymissing[*]}" >&2
  .venv/bin/python -m pip install -q --disable-pip-version-check "${pymissing[@]}"
fi

# Installed again whenever the lock file is newer than what npm last installed.
if [ -f tests/js/package.json ] && { [ ! -d tests/js/node_modules ] ||
   [ tests/js/package-lock.json -nt tests/js/node_modules/.package-lock.json ]; }; then
  echo "setup: npm installing test clients" >&2
  (cd tests/js && npm ci --silent --no-audit --no-fund >/dev/null 2>&1 || npm install --silent --no-audit --no-fund >/dev/null)
fi
