#!/usr/bin/env bash
# Lines per second that `kestrovan listen` sustains while several senders push
# JSON log lines to its socket at once, and whether every line was stored.
#
#   bench/listen_bench.sh [-n LINES] [-t "THREADS..."] [-r RUNS]
#
#   -n LINES     lines sent per run (default 1000000, JSON lines of one day)
#   -t THREADS   sender thread counts to try (default "1 4 8")
#   -r RUNS      runs per thread count (default 3); the median is shown
#
# Each run starts `listen -detail=false` on a fresh database, sends the lines
# with build/bench/dgram_send (blocking sends: no line is dropped on the way,
# so the time is the receiver's pace), then stops it with SIGTERM. "lines/s" is
# lines over the time from the first send to the end of the process (its last
# flush included); "stored" is the sum of metric_day.request, which must equal
# the lines sent. Needs python3 (for reading the database).
set -euo pipefail
cd "$(dirname "$0")/.."

lines=1000000
threads_list="1 4 8"
runs=3
while (($#)); do
  case "$1" in
    -n) lines=$2; shift 2 ;;
    -t) threads_list=$2; shift 2 ;;
    -r) runs=$2; shift 2 ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done

source bench/lib.sh
kv_build dgram_send loggen
# Crawler checks ask KV_DNS (default: a loopback port where nothing answers,
# so every lookup fails at once and no query leaves the machine).
dns=${KV_DNS:-127.0.0.1:1}
send=$(realpath "$build_dir/bench/dgram_send")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build_dir/bench/loggen" -n "$lines" -format json -days 1 -start "$(date +%F)" -o "$work/log.json"
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %12s %12s %s\n' senders lines/s stored "runs (lines/s)"

run_once() {  # threads -> prints "rate stored"
  local threads=$1 db="$work/main.db" sock="$work/kv.sock" out="$work/listen.out"
  rm -f "$db" "$db"-wal "$db"-shm
  "$kv" listen -db "$db" -sock "$sock" -detail=false -dns "$dns" >"$out" 2>"$work/listen.err" &
  local pid=$!
  for _ in $(seq 200); do grep -q . "$out" 2>/dev/null && break; sleep 0.05; done
  local t0 t1
  t0=$(date +%s.%N)
  "$send" -sock "$sock" -threads "$threads" "$work/log.json" >/dev/null
  kill -TERM "$pid"
  wait "$pid" || { echo "listen failed:" >&2; cat "$work/listen.err" >&2; exit 1; }
  t1=$(date +%s.%N)
  local stored
  stored=$(python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT COALESCE(SUM(request),0) FROM metric_day").fetchone()[0])' "$db")
  python3 -c 'import sys; print(round(int(sys.argv[1]) / (float(sys.argv[3]) - float(sys.argv[2]))), sys.argv[4])' \
    "$lines" "$t0" "$t1" "$stored"
}

for threads in $threads_list; do
  rates=()
  stored_all=()
  for _ in $(seq "$runs"); do
    read -r rate stored < <(run_once "$threads")
    rates+=("$rate")
    stored_all+=("$stored")
  done
  median=$(printf '%s\n' "${rates[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  lost=""
  for s in "${stored_all[@]}"; do [[ $s == "$lines" ]] || lost=" LOST LINES (stored $s of $lines)"; done
  printf '%-8s %12s %12s %s%s\n' "$threads" "$median" "${stored_all[0]}" "${rates[*]}" "$lost"
done
