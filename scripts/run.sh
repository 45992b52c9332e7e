#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: generates a sample
# access log (nginx's combined format, three days up to today), replays it
# into a fresh main database under ./sample/, and prints the latest day's
# figures with `stats`.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh

mkdir -p sample
rm -f sample/kestrovan.db sample/kestrovan.db-wal sample/kestrovan.db-shm
start=$(date -d '2 days ago' +%Y-%m-%d)
build/bench/loggen -n 300000 -days 3 -start "$start" -o sample/access.log
build/kestrovan replay -site www.example.com -db sample/kestrovan.db sample/access.log
build/kestrovan stats -db sample/kestrovan.db
