#!/usr/bin/env bash
# Makes the fixtures of tests/store/schema_version_test.cpp: a main and a
# detail database written by an executable of the time before schema versions
# were recorded (user_version 0), dumped as SQL text (sqlite3 .dump) so they
# stay small and readable in the repository.
#
#   tests/store/data/make_before_versions.sh OLD_KESTROVAN LOGGEN
#
# OLD_KESTROVAN is that executable (main as of commit af71e4f), LOGGEN the
# log generator of bench/. Every table of that time gets rows: replay -detail
# fills the statistics, the dictionaries and a day's detail file; tail adds
# its followed-file positions; serve its settings and sessions (a password
# set through the API).
set -euo pipefail
old=$1
loggen=$2
out=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'kill "${serve_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

TZ=UTC "$loggen" -n 120 -format json -days 1 -start 2024-03-01 -seed 7 -o "$work/access.log"
TZ=UTC "$old" replay -detail -site www.example.com -db "$work/kestrovan.db" "$work/access.log" >/dev/null

head -n 20 "$work/access.log" >"$work/follow.log"
TZ=UTC timeout -s TERM 5 "$old" tail -verify-spider=false -keep-days 0 -detail=false -site www.example.com \
  -db "$work/kestrovan.db" "$work/follow.log" >/dev/null || true

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$old" serve -db "$work/kestrovan.db" -addr "127.0.0.1:$port" >/dev/null 2>&1 &
serve_pid=$!
for _ in $(seq 100); do
  curl -fsS "http://127.0.0.1:$port/api/health" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -fsS -X POST -H 'Content-Type: application/json' -d '{"password":"fixture-password"}' \
  "http://127.0.0.1:$port/api/password" >/dev/null
kill "$serve_pid"
wait "$serve_pid" || true

sqlite3 "$work/kestrovan.db" .dump >"$out/main_before_versions.sql"
sqlite3 "$work/detail-20240301.db" .dump >"$out/detail_before_versions.sql"
echo "main: $(wc -c <"$out/main_before_versions.sql") bytes, detail: $(wc -c <"$out/detail_before_versions.sql") bytes"
