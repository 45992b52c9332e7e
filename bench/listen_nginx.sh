#!/usr/bin/env bash
# Lines lost between nginx and `kestrovan listen` under load: the
# distribution's nginx (two workers, three virtual hosts) writes each request
# as a JSON line to its own file log and pushes the same line over
# syslog:server=unix: to `listen`, while wrk drives it. The count of lines in
# nginx's file log is the truth; the report gives the lines `listen` stored
# (the sum of metric_day.request) and the difference.
#
#   bench/listen_nginx.sh [-r RATE] [-d SECONDS] [-c CONNS] [-q QLEN] [-k]
#
#   -r RATE   requests per second wrk aims at (default 0: as fast as it can)
#   -d SECS   length of the load (default 20)
#   -c CONNS  wrk connections (default 32)
#   -q QLEN   as root, set net.unix.max_dgram_qlen to QLEN while `listen`
#             starts (the value before is put back as soon as listen is
#             ready); "" leaves the system value alone (default)
#   -k        keep the working directory
#
# Needs wrk, nginx and python3.
set -euo pipefail
cd "$(dirname "$0")/.."

rate=0
duration=20
conns=32
qlen=""
keep=""
while (($#)); do
  case "$1" in
    -r) rate=$2; shift 2 ;;
    -d) duration=$2; shift 2 ;;
    -c) conns=$2; shift 2 ;;
    -q) qlen=$2; shift 2 ;;
    -k) keep=1; shift ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
source bench/lib.sh
kv_need wrk nginx python3
kv_build
work=$(mktemp -d)
pids=()
qlen_file=/proc/sys/net/unix/max_dgram_qlen
qlen_before=$(cat "$qlen_file")
cleanup() {
  kv_stop_all
  if [[ -n $qlen ]]; then echo "$qlen_before" >"$qlen_file" 2>/dev/null || true; fi
  [[ -n $keep ]] && echo "kept: $work" || rm -rf "$work"
}
trap cleanup EXIT

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at start"
if [[ -n $qlen ]]; then echo "$qlen" >"$qlen_file"; fi
echo "net.unix.max_dgram_qlen when listen starts: $(cat "$qlen_file")"

"$kv" listen -db "$work/main.db" -sock "$work/kv.sock" -detail=false \
  >"$work/listen.out" 2>"$work/listen.err" &
listen_pid=$!
pids+=("$listen_pid")
for _ in $(seq 400); do grep -q '已就绪' "$work/listen.out" 2>/dev/null && break; sleep 0.05; done
grep -q '已就绪' "$work/listen.out" || { echo "listen did not start" >&2; cat "$work/listen.err" >&2; exit 1; }
if [[ -n $qlen ]]; then echo "$qlen_before" >"$qlen_file"; fi

port=$(free_port)
kv_nginx "$work/nginx" "$work/kv.sock" 2 "\
  server { listen 127.0.0.1:$port; server_name a.load.example; return 200 \"a\\n\"; }
  server { listen 127.0.0.1:$port; server_name b.load.example; location / { return 200 \"b\\n\"; } location /gone/ { return 404; } }
  server { listen 127.0.0.1:$port; server_name c.load.example; return 200 \"c\\n\"; }"
for _ in $(seq 400); do
  python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$port),1)" 2>/dev/null && break
  sleep 0.05
done

# Three hosts in turn; each connection paced to its share of the rate.
delay_ms=0
if ((rate > 0)); then delay_ms=$(python3 -c "print(max(1, round($conns * 1000 / $rate)))"); fi
cat >"$work/hosts.lua" <<EOF
local hosts = { "a.load.example", "b.load.example", "c.load.example" }
local paths = { "/", "/news/1", "/gone/x", "/products?id=7" }
local n = 0
function delay() return $delay_ms end
function request()
  n = n + 1
  return wrk.format("GET", paths[n % #paths + 1], { ["Host"] = hosts[n % #hosts + 1] })
end
EOF
threads=2
((conns < threads)) && threads=$conns
wrk -t"$threads" -c"$conns" -d"${duration}s" -s "$work/hosts.lua" "http://127.0.0.1:$port" >"$work/wrk.txt" 2>&1
echo "load during the run: $(cut -d' ' -f1-3 /proc/loadavg)"

# nginx has sent every line once it has stopped; listen stores what it holds.
kill -QUIT "$nginx_pid"
wait "$nginx_pid" 2>/dev/null || true
kill -TERM "$listen_pid"
wait "$listen_pid" 2>/dev/null || true

grep -E 'Requests/sec' "$work/wrk.txt" | sed 's/^ */wrk: /'
file_lines=$(wc -l <"$work/nginx/access.json")
stored=$(python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT COALESCE(SUM(request),0) FROM metric_day").fetchone()[0])' "$work/main.db")
python3 -c 'import sys; f, s = int(sys.argv[1]), int(sys.argv[2]); print(f"nginx file log {f} lines, listen stored {s}, lost {f - s} ({100.0 * (f - s) / max(f, 1):.3f}%)")' \
  "$file_lines" "$stored"
echo "listen: $(tail -1 "$work/listen.out")"
if [[ -s $work/listen.err ]]; then echo "listen stderr:"; head -5 "$work/listen.err"; fi
echo "net.unix.max_dgram_qlen after: $(cat "$qlen_file")"
