#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: generates a sample
# access log (JSON lines as nginx writes them with a JSON log_format, with
# request times; three days up to today), replays it
# with per-request detail into a fresh main database under ./sample/, prints
# the latest day's figures with `stats`, and serves the web interface on
# 127.0.0.1 (port 8899, or KV_PORT) until interrupted.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
KV_TARGETS="kestrovan loggen" scripts/build.sh  # only what the job below runs

mkdir -p sample
rm -f sample/kestrovan.db sample/kestrovan.db-wal sample/kestrovan.db-shm sample/detail-*.db*
start=$(date -d '2 days ago' +%Y-%m-%d)
build/bench/loggen -n 300000 -format json -days 3 -start "$start" -o sample/access.log
build/kestrovan replay -detail -site www.example.com -db sample/kestrovan.db sample/access.log
build/kestrovan stats -db sample/kestrovan.db

addr="127.0.0.1:${KV_PORT:-8899}"
echo
echo "Web 界面: http://$addr/  (首次打开时设置访问密码；Ctrl+C 结束)"
exec build/kestrovan serve -db sample/kestrovan.db -addr "$addr"
