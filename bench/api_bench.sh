#!/usr/bin/env bash
# Requests per second and p50/p99 latency of `kestrovan serve` under wrk, on a
# database of 30 days x 10 sites filled by `replay`, while a `tail` process
# writes into the same database; side by side with a static file of the same
# size served by the distribution's nginx.
#
#   bench/api_bench.sh [-n LINES] [-d SECONDS] [-c "CONNS..."] [-w RATE]
#
#   -n LINES    log lines per site, spread over 30 days (default 100000)
#   -d SECONDS  duration of each wrk run (default 10)
#   -c CONNS    connection counts (default "8 64"); wrk uses 2 threads
#   -w RATE     lines per second the writer appends to its followed log
#               (default 2000)
#
# The writer: `tail` follows a log to which lines of today are appended at
# RATE while every wrk run goes on, and again, with the same number of lines,
# without load afterwards. Reported: lines not yet stored when the last line
# was appended (the backlog), lines never stored ("lost"), and the time from
# the last append until every line is stored (the followers flush every 2 s;
# "-" when everything was stored by the time the script looked).
# Needs wrk, nginx and python3.
set -euo pipefail
cd "$(dirname "$0")/.."

per_site=100000
duration=10
conns="8 64"
rate=2000
while (($#)); do
  case "$1" in
    -n) per_site=$2; shift 2 ;;
    -d) duration=$2; shift 2 ;;
    -c) conns=$2; shift 2 ;;
    -w) rate=$2; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
source bench/lib.sh
kv_need wrk nginx python3 curl

kv_build loggen
# Crawler checks ask KV_DNS (default: a loopback port where nothing answers,
# so every lookup fails at once and no query leaves the machine).
dns=${KV_DNS:-127.0.0.1:1}
loggen=$(realpath "$build_dir/bench/loggen")
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

stored() {  # site -> lines stored for that site
  python3 -c 'import sqlite3,sys
c=sqlite3.connect(sys.argv[1], timeout=30)
print(c.execute("SELECT COALESCE(SUM(m.request),0) FROM metric_day m JOIN site s ON s.id=m.site_id WHERE s.name=?", (sys.argv[2],)).fetchone()[0])' "$work/main.db" "$1"
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
start=$(date -d '29 days ago' +%F)
t0=$(date +%s.%N)
for i in $(seq 1 10); do
  "$loggen" -n "$per_site" -days 30 -start "$start" -seed "$i" -o "$work/site$i.log"
  "$kv" replay -site "site$i.example" -db "$work/main.db" "$work/site$i.log" >/dev/null
  rm -f "$work/site$i.log"
done
printf 'filled: 10 sites x 30 days, %d lines in %.1f s\n' $((per_site * 10)) \
  "$(python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$t0" "$(date +%s.%N)")"

port=$(free_port)
"$kv" serve -db "$work/main.db" -addr "127.0.0.1:$port" >"$work/serve.out" 2>"$work/serve.err" &
pids+=($!)
base="http://127.0.0.1:$port"
wait_http "$base/api/health"
token=$(kv_token "$base" bench-password)
overview_size=$(curl -fs -H "X-Kestrovan-Token: $token" "$base/api/overview" | wc -c)

# nginx with one static file as large as the overview reply.
nport=$(free_port)
mkdir -p "$work/nginx/html"
head -c "$overview_size" /dev/zero | tr '\0' 'x' >"$work/nginx/html/same.json"
user_line=""
[[ $(id -u) -eq 0 ]] && user_line="user root;"
cat >"$work/nginx/nginx.conf" <<EOF
$user_line
pid $work/nginx/nginx.pid;
worker_processes auto;
error_log stderr error;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/cb; proxy_temp_path $work/nginx/px;
  fastcgi_temp_path $work/nginx/fc; uwsgi_temp_path $work/nginx/uw; scgi_temp_path $work/nginx/sc;
  types { application/json json; }
  server { listen 127.0.0.1:$nport; root $work/nginx/html; }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e stderr -g 'daemon off;' 2>"$work/nginx.err" &
pids+=($!)
wait_http "http://127.0.0.1:$nport/same.json"

# The writer: tail follows live.log; append_lines appends N lines of today at
# RATE per second.
"$loggen" -n $((rate * duration * 8 + rate * 10)) -days 1 -start "$(date +%F)" -seed 99 -o "$work/today.log"
writer_pid=""
start_writer() {  # site
  : >"$work/$1.log"
  "$kv" tail -site "$1" -route=false -detail=false -dns "$dns" -offset "$work/$1.offsets" -db "$work/main.db" \
    "$work/$1.log" >/dev/null 2>"$work/$1.err" &
  writer_pid=$!
  pids+=("$writer_pid")
}
appender() {  # site first_line count -> runs in the background, writes "sent end_time" when done
  python3 - "$work/today.log" "$work/$1.log" "$2" "$3" "$rate" "$work/$1.sent" <<'PY' &
import sys, time
src, dst, first, count, rate, done = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
with open(src, 'rb') as f:
    lines = f.readlines()[first:first + count]
step = max(1, rate // 20)
t = time.time()
with open(dst, 'ab', buffering=0) as out:
    for i in range(0, len(lines), step):
        out.write(b''.join(lines[i:i + step]))
        t += step / rate
        time.sleep(max(0.0, t - time.time()))
with open(done, 'w') as d:
    d.write(f"{len(lines)} {time.time()}\n")
PY
  appender_pid=$!
}
lag_of() {  # site -> "behind_at_end lost lag_seconds"
  local site=$1 sent end got=0 behind
  read -r sent end <"$work/$site.sent"
  behind=$((sent - $(stored "$site")))
  if ((behind == 0)); then  # already caught up when looked at: no lag to time
    echo "0 0 -"
    return
  fi
  for _ in $(seq 600); do
    got=$(stored "$site")
    [[ $got -ge $sent ]] && break
    sleep 0.05
  done
  python3 -c 'import sys,time; print(sys.argv[4], int(sys.argv[1]) - int(sys.argv[2]), round(time.time() - float(sys.argv[3]), 2))' "$sent" "$got" "$end" "$behind"
}

run_wrk() {  # url conns -> "rps p50 p99 errors"
  wrk -t2 -c"$2" -d"${duration}s" --latency -H "X-Kestrovan-Token: $token" "$1" >"$work/wrk.out" 2>&1 || true
  python3 - "$work/wrk.out" <<'PY'
import re, sys
t = open(sys.argv[1]).read()
def ms(v):
    m = re.match(r'([\d.]+)(us|ms|s)', v)
    return float(m.group(1)) * {'us': 0.001, 'ms': 1, 's': 1000}[m.group(2)]
rps = float(re.search(r'Requests/sec:\s+([\d.]+)', t).group(1))
p50 = ms(re.search(r'\n\s+50%\s+(\S+)', t).group(1))
p99 = ms(re.search(r'\n\s+99%\s+(\S+)', t).group(1))
errs = 0
m = re.search(r'Non-2xx or 3xx responses: (\d+)', t)
if m: errs += int(m.group(1))
m = re.search(r'Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)', t)
if m: errs += sum(int(x) for x in m.groups())
print(f"{rps:.0f} {p50:.2f} {p99:.2f} {errs}")
PY
}

echo "reply sizes: overview $overview_size B, sites $(curl -fs -H "X-Kestrovan-Token: $token" "$base/api/sites" | wc -c) B"
printf '%-24s %6s %10s %9s %9s %7s\n' target conns req/s p50_ms p99_ms errors

lines_per_phase=$((rate * duration * 8))
start_writer live
appender live 0 "$lines_per_phase"
for c in $conns; do
  for ep in health overview sites; do
    read -r rps p50 p99 errs < <(run_wrk "$base/api/$ep" "$c")
    printf '%-24s %6s %10s %9s %9s %7s\n' "/api/$ep" "$c" "$rps" "$p50" "$p99" "$errs"
    [[ $ep == overview ]] && eval "kv_rps_$c=$rps"
  done
  read -r rps p50 p99 errs < <(run_wrk "http://127.0.0.1:$nport/same.json" "$c")
  printf '%-24s %6s %10s %9s %9s %7s\n' "nginx same-size file" "$c" "$rps" "$p50" "$p99" "$errs"
  eval "ng_rps_$c=$rps"
done
for c in $conns; do
  python3 -c 'import sys; print(f"overview / nginx at {sys.argv[1]} connections: {float(sys.argv[2]) / float(sys.argv[3]):.3f}")' \
    "$c" "$(eval echo "\$kv_rps_$c")" "$(eval echo "\$ng_rps_$c")"
done
wait "$appender_pid"
read -r behind lost lag < <(lag_of live)
echo "writer under load:  $lines_per_phase lines at $rate/s, $behind not yet stored at the last append, lost $lost, all stored ${lag}s after it"

start_writer quiet
appender quiet 0 "$lines_per_phase"
wait "$appender_pid"
read -r behind lost lag < <(lag_of quiet)
echo "writer alone:       $lines_per_phase lines at $rate/s, $behind not yet stored at the last append, lost $lost, all stored ${lag}s after it"
