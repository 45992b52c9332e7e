#!/usr/bin/env bash
# The real deployment under load, across a local midnight: the distribution's
# nginx, driven by wrk, pushes its JSON log lines over syslog:server=unix: to
# `kestrovan listen`, while `kestrovan serve` answers a second wrk that walks
# the web interface's request mix with a valid login cookie, on the same
# databases.
#
#   bench/load_day.sh [-d SECONDS] [-r RATE] [-c "CONNS..."] [-m MINUTES] [-o FILE]
#
#   -d SECONDS  length of the run (default 600); the API load is split into
#               equal phases, one per connection count
#   -r RATE     requests per second wrk sends to nginx (default 300)
#   -c CONNS    API connection counts (default "8 64")
#   -m MINUTES  local midnight falls this many minutes after the start
#               (default 3): the run's time zone is chosen for that
#   -o FILE     also write the report to FILE
#
# Report: nginx requests served (wrk's count and nginx's own file log) against
# the lines `listen` stored; every table compared with a `replay` of nginx's
# file log of the same run; API p50/p99 per endpoint and connection count;
# errors; serve and listen resident memory every minute. Needs wrk, nginx,
# curl and python3. listen gives its own socket a deep queue when it may (nginx
# drops a log line rather than wait when the socket's queue is full); the
# system's net.unix.max_dgram_qlen is only printed, never changed.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=600
rate=300
conns="8 64"
midnight_min=3
out_file=""
while (($#)); do
  case "$1" in
    -d) duration=$2; shift 2 ;;
    -r) rate=$2; shift 2 ;;
    -c) conns=$2; shift 2 ;;
    -m) midnight_min=$2; shift 2 ;;
    -o) out_file=$2; shift 2 ;;
    -h|--help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
source bench/lib.sh
kv_need wrk nginx python3 curl
[[ -n $out_file ]] && exec > >(tee "$out_file") 2>&1

kv_build
# Crawler checks ask KV_DNS (default: a loopback port where nothing answers,
# so every lookup fails at once and no query leaves the machine).
dns=${KV_DNS:-127.0.0.1:1}
here=$(realpath bench)
work=$(mktemp -d)
pids=()
cleanup() {
  kv_stop_all
  [[ -n ${KV_KEEP:-} ]] && echo "kept: $work" || rm -rf "$work"
}
trap cleanup EXIT

# A zone whose local midnight is midnight_min minutes from now: POSIX "KVT-hh:mm"
# is hh:mm east of UTC.
export TZ=$(python3 - "$midnight_min" <<'PY'
import sys, time
now = int(time.time())
off = (86400 - int(sys.argv[1]) * 60 - now % 86400) % 86400
off -= off % 60
if off > 14 * 3600:
    off -= 86400
sign = '-' if off >= 0 else '+'
a = abs(off)
print(f"KVT{sign}{a // 3600:02d}:{a % 3600 // 60:02d}")
PY
)
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at start"
echo "run: ${duration}s, nginx at ${rate} req/s, API connections: $conns"
echo "TZ=$TZ: start $(date '+%F %T %Z'), local midnight $midnight_min min later"

echo "net.unix.max_dgram_qlen = $(cat /proc/sys/net/unix/max_dgram_qlen 2>/dev/null || echo '?')"

# listen, then serve on the same database.
"$kv" listen -db "$work/main.db" -sock "$work/kv.sock" -dns "$dns" >"$work/listen.out" 2>"$work/listen.err" &
listen_pid=$!
pids+=("$listen_pid")
for _ in $(seq 400); do grep -q '已就绪' "$work/listen.out" "$work/listen.err" 2>/dev/null && break; sleep 0.05; done
[[ -S $work/kv.sock ]] || { echo "listen did not start" >&2; cat "$work/listen.err" >&2; exit 1; }
chmod 666 "$work/kv.sock"

aport=$(free_port)
"$kv" serve -db "$work/main.db" -addr "127.0.0.1:$aport" >"$work/serve.out" 2>"$work/serve.err" &
serve_pid=$!
pids+=("$serve_pid")
api="http://127.0.0.1:$aport"
wait_http "$api/api/health"
token=$(kv_token "$api" load-password)

# nginx: one small reply per path, its JSON lines to listen and to a file.
nport=$(free_port)
kv_nginx "$work/nginx" "$work/kv.sock" 1 "\
  server {
    listen 127.0.0.1:$nport;
    location /missing/ { return 404 \"no\\n\"; }
    location /fail/ { return 502 \"bad\\n\"; }
    location / { return 200 \"ok\\n\"; }
  }"
wait_http "http://127.0.0.1:$nport/" -H "Host: www.load.example"  # site 1

# Resident memory of serve and listen, every minute.
(
  while sleep 60; do
    echo "$(date '+%H:%M:%S') serve $(ps -o rss= -p "$serve_pid" | tr -d ' ') KiB, listen $(ps -o rss= -p "$listen_pid" | tr -d ' ') KiB"
  done
) >"$work/rss.txt" &
rss_pid=$!
pids+=("$rss_pid")

# nginx load: one thread per 16 connections, each paced to the total rate.
ncon=16
delay_ms=$(python3 -c "print(max(1, round($ncon * 1000 / $rate)))")
KV_DELAY_MS=$delay_ms wrk -t2 -c"$ncon" -d"${duration}s" -s "$here/load_nginx.lua" \
  "http://127.0.0.1:$nport" >"$work/wrk_nginx.txt" 2>&1 &
wrk_nginx_pid=$!
pids+=("$wrk_nginx_pid")

# API load: phases of equal length, one per connection count; one wrk
# thread per connection so the script can time each request.
set -- $conns
phase=$((duration / $#))
for c in $conns; do
  KV_TOKEN=$token KV_REPORT="$work/api_$c.txt" wrk -t"$c" -c"$c" -d"${phase}s" --timeout 30s \
    -s "$here/load_api.lua" "$api" >"$work/wrk_api_$c.txt" 2>&1 || true
done
wait "$wrk_nginx_pid" || true
kill "$rss_pid" 2>/dev/null || true

# Let the last lines arrive, then stop nginx (it flushes its file log) and
# listen (it stores what it holds).
sleep 2
kill -QUIT "$nginx_pid"
wait "$nginx_pid" 2>/dev/null || true
sleep 2
kill -TERM "$listen_pid"
wait "$listen_pid" 2>/dev/null || true
echo "end: $(date '+%F %T %Z'), load $(cut -d' ' -f1-3 /proc/loadavg)"

echo
echo "== nginx and listen"
grep -E 'requests in|Requests/sec' "$work/wrk_nginx.txt" | sed 's/^ */wrk (nginx): /'
file_lines=$(wc -l <"$work/nginx/access.json")
"$kv" replay -route -site default -db "$work/replay.db" "$work/nginx/access.json" >/dev/null 2>"$work/replay.err"
python3 - "$work/main.db" "$work/replay.db" "$file_lines" <<'PY'
import sqlite3, sys
live, rep, file_lines = sqlite3.connect(sys.argv[1]), sqlite3.connect(sys.argv[2]), int(sys.argv[3])
stored = live.execute("SELECT COALESCE(SUM(request),0) FROM metric_day").fetchone()[0]
print(f"nginx file log lines {file_lines}, lines stored by listen {stored}, lost {file_lines - stored}")
days = live.execute("SELECT date, SUM(request) FROM metric_day GROUP BY date ORDER BY date").fetchall()
print("stored per local day: " + ", ".join(f"{d}: {n}" for d, n in days))
queries = [
    "SELECT date, request, page_request, pv, spider_request, fake_spider_request, slow_count, sent_bytes, recv_bytes FROM metric_day ORDER BY date",
    "SELECT date, hour, minute, request, page_request, sent_bytes FROM metric_minute ORDER BY date, hour, minute",
    "SELECT date, status, count FROM dim_status ORDER BY date, status",
    "SELECT date, COUNT(*), SUM(request), SUM(page_request), SUM(spider_request), SUM(sent_bytes) FROM dim_uri GROUP BY date ORDER BY date",
    "SELECT date, COUNT(*), SUM(request), SUM(page_request), SUM(spider) FROM dim_ip GROUP BY date ORDER BY date",
    "SELECT date, COUNT(*), SUM(request) FROM dim_referer GROUP BY date ORDER BY date",
    "SELECT date, spider_id, total, fake FROM dim_spider ORDER BY date, spider_id",
    "SELECT date, COUNT(*), SUM(count) FROM dim_ua GROUP BY date ORDER BY date",
    "SELECT date, COUNT(*), SUM(request) FROM session GROUP BY date ORDER BY date",
    "SELECT date, COUNT(*), SUM(count) FROM missing_path GROUP BY date ORDER BY date",
]
for q in queries:
    table = q.split(" FROM ")[1].split()[0]
    a, b = live.execute(q).fetchall(), rep.execute(q).fetchall()
    print(f"  {table:14s} {'same as replay' if a == b else 'DIFFERS from replay'} ({len(a)} rows)")
    if a != b:
        sa, sb = set(a), set(b)
        print("    listen only:", sorted(sa - sb)[:5])
        print("    replay only:", sorted(sb - sa)[:5])
PY

echo
echo "== API (per endpoint: requests, errors, p50 ms, p99 ms)"
for c in $conns; do
  echo "-- $c connections, ${phase}s"
  grep -E 'requests in|Requests/sec|Socket errors|Non-2xx' "$work/wrk_api_$c.txt" | sed 's/^ */   wrk: /'
  cat "$work/api_$c.txt" 2>/dev/null || echo "   (no report)"
  if [[ -s $work/api_$c.txt.errors ]]; then
    echo "   first error replies:"
    sort "$work/api_$c.txt.errors" | uniq -c | sort -rn | head -10 | sed 's/^/   /'
  fi
done
echo
echo "== database files at the end (bytes)"
(cd "$work" && stat -c '%s %n' main.db* detail-*.db* 2>/dev/null | sed 's/^/   /')
echo
echo "== resident memory"
cat "$work/rss.txt"
echo
echo "== serve errors on standard error: $(grep -c . "$work/serve.err" || true)"
head -5 "$work/serve.err"
echo "== listen standard error (last lines)"
tail -5 "$work/listen.err"
