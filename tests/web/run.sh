#!/usr/bin/env bash
# Runs the browser tests; skips (exit 77) only when node or chromium is not
# installed at all. scripts/setup.sh --test installs both.
set -euo pipefail
if ! command -v node >/dev/null; then echo "skipped: node is not installed"; exit 77; fi
if [[ ! -x /usr/bin/chromium ]]; then echo "skipped: /usr/bin/chromium is not installed"; exit 77; fi
exec node "$(dirname "$0")/browser_test.mjs" "$@" --chromium /usr/bin/chromium
