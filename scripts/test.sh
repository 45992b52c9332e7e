#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (ctest).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test
scripts/build.sh
# The house format, and the names of the C++ files changed since main
# (.clang-format, .clang-tidy; see src/README.md).
scripts/format.sh
scripts/lint.sh
ctest --test-dir "${KV_BUILD_DIR:-build}" --output-on-failure -j "$(nproc)"
