#!/usr/bin/env bash
# Installs what building and testing Kestrovan needs on a Debian 12 machine.
# Idempotent: packages already present are not fetched again, and apt-get
# update runs only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev libcpp-httplib-dev nlohmann-json3-dev libsimdjson-dev
  libabsl-dev zlib1g-dev libssl-dev libfmt-dev libgtest-dev libbenchmark-dev
  sqlite3
)
for flag in "$@"; do
  case "$flag" in
    # Real peers used by the end-to-end tests.
    --test) packages+=(nginx-light curl goaccess python3) ;;
    # clang with its libFuzzer and sanitizer runtimes, for scripts/fuzz.sh.
    # clang 16: clang 14 cannot compile libstdc++'s std::expected.
    --fuzz) packages+=(clang-16 libclang-rt-16-dev) ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  echo "installing: ${missing[*]}" >&2
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
