#!/usr/bin/env bash
# Configures and builds Kestrovan into ./build (Ninja, RelWithDebInfo).
# Extra arguments go to the CMake configure step, e.g. -DKV_SANITIZE=address.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${KV_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja "$@" >/dev/null
cmake --build "$build_dir"
