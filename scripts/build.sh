#!/usr/bin/env bash
# Configures and builds Kestrovan into ./build (Ninja, RelWithDebInfo).
# Extra arguments go to the CMake configure step, e.g. -DKV_SANITIZE=address.
# KV_TARGETS="a b" builds only those targets (default: everything).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${KV_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja "$@" >/dev/null
# shellcheck disable=SC2086 # KV_TARGETS is a list of target names
cmake --build "$build_dir" ${KV_TARGETS:+--target $KV_TARGETS}
