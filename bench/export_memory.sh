#!/usr/bin/env bash
# Resident memory of `kestrovan serve` while many clients download the log
# export at once: a day of ROWS stored requests (replay -detail), then wrk
# fetches /api/export?kind=logs (20000 rows each, the default limit) on CONNS
# connections for SECONDS; serve's resident memory is sampled every second.
#
#   bench/export_memory.sh [-n ROWS] [-c CONNS] [-d SECONDS]
#
# Report: downloads done, their size, errors, and serve's resident memory
# before, at its peak and after the load. Needs wrk, curl and python3.
set -euo pipefail
cd "$(dirname "$0")/.."

rows=30000
conns=16
seconds=30
while (($#)); do
  case "$1" in
    -n) rows=$2; shift 2 ;;
    -c) conns=$2; shift 2 ;;
    -d) seconds=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
source bench/lib.sh
kv_need wrk python3 curl
kv_build
work=$(mktemp -d)
serve_pid=""
cleanup() {
  if [[ -n $serve_pid ]]; then
    kill "$serve_pid" 2>/dev/null || true
    wait "$serve_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
export TZ=UTC0

# A day of requests, all earlier today (UTC), long-ish texts as real logs have.
python3 - "$rows" >"$work/access.log" <<'PY'
import sys, time
n = int(sys.argv[1])
now = int(time.time())
start = now - now % 86400
span = max(1, now - start - 1)
ua = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36")
for i in range(n):
    t = time.gmtime(start + i * span // n)
    when = time.strftime("%d/%b/%Y:%H:%M:%S +0000", t)
    print(f'10.{i % 7}.{i % 251}.{i % 13} - - [{when}] "GET /articles/{i % 5000}/'
          f'some-readable-slug-{i}.html?utm_source=news&ref={i % 97} HTTP/1.1" 200 {512 + i % 9000} '
          f'"https://search.example/q?w={i % 300}" "{ua} r{i % 50}"')
PY
"$kv" replay -detail -db "$work/main.db" "$work/access.log" >/dev/null 2>"$work/replay.err"

port=$(free_port)
"$kv" serve -db "$work/main.db" -addr "127.0.0.1:$port" >"$work/serve.out" 2>"$work/serve.err" &
serve_pid=$!
api="http://127.0.0.1:$port"
wait_http "$api/api/health"
token=$(kv_token "$api" bench-password)
size=$(curl -fs -H "Cookie: kv_token=$token" "$api/api/export?kind=logs&site_id=1" | wc -c)
rss() { ps -o rss= -p "$serve_pid" | tr -d ' '; }
before=$(rss)

(
  while sleep 1; do rss; done
) >"$work/rss.txt" &
sampler=$!
wrk -t2 -c"$conns" -d"${seconds}s" --timeout 60s -H "Cookie: kv_token=$token" \
  "$api/api/export?kind=logs&site_id=1" >"$work/wrk.txt" 2>&1 || true
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
sleep 2
after=$(rss)

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "rows stored: $rows; one download: $size bytes; $conns connections for ${seconds}s"
grep -E 'requests in|Requests/sec|Socket errors|Non-2xx' "$work/wrk.txt" | sed 's/^ */wrk: /'
echo "serve resident memory: before $before KiB, peak $(sort -n "$work/rss.txt" | tail -1) KiB, after $after KiB"
