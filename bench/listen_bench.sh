#!/usr/bin/env bash
# Lines per second that `kestrovan listen` sustains while several senders push
# JSON log lines to its socket at once, what each line costs it, and whether
# every line was stored.
#
#   bench/listen_bench.sh [-n LINES] [-t "THREADS..."] [-r RUNS] [-p RATE] [-b "BIN..."]
#
#   -n LINES     lines sent per run (default 1000000, JSON lines of one day)
#   -t THREADS   sender thread counts to try (default "1 4 8")
#   -r RUNS      runs per thread count and binary (default 3); medians are shown
#   -p RATE      send RATE lines per second in all, one line at a time on a
#                schedule, instead of as fast as the receiver takes them
#                (default 0: as fast); a paced run shows the cost per line at
#                a web server's pace, where each datagram comes alone
#   -b BINS      kestrovan executables to compare (default the build's); their
#                runs alternate, so they share the machine's load
#
# Each run starts `listen -detail=false` on a fresh database, sends the lines
# with build/bench/dgram_send (blocking sends: no line is dropped on the way,
# so the time is the receiver's pace), then stops it with SIGTERM. "lines/s" is
# lines over the time from the first send to the end of the process (its last
# flush included); "cs/1k" is the process's context switches (voluntary and
# not, every thread's, /proc/PID/task/*/status) per 1,000 lines, "vol/1k" the
# voluntary ones among them (a thread waiting: what the listener's design
# decides; the others are preemptions, which the machine's load decides), and
# "cpu/100k" its CPU seconds (user and system, /proc/PID/stat) per 100,000
# lines, all counted from when it is ready until the last line is sent;
# "stored" is the sum of metric_day.request, which must equal the lines sent.
# Needs python3 (for reading the database).
set -euo pipefail
cd "$(dirname "$0")/.."

lines=1000000
threads_list="1 4 8"
runs=3
rate=0
bins=""
while (($#)); do
  case "$1" in
    -n) lines=$2; shift 2 ;;
    -t) threads_list=$2; shift 2 ;;
    -r) runs=$2; shift 2 ;;
    -p) rate=$2; shift 2 ;;
    -b) bins=$2; shift 2 ;;
    -h|--help) sed -n '2,29p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done

source bench/lib.sh
kv_build dgram_send loggen
[[ -n $bins ]] || bins=$kv
for b in $bins; do [[ -x $b ]] || { echo "not an executable: $b" >&2; exit 2; }; done
# Crawler checks ask KV_DNS (default: a loopback port where nothing answers,
# so every lookup fails at once and no query leaves the machine).
dns=${KV_DNS:-127.0.0.1:1}
send=$(realpath "$build_dir/bench/dgram_send")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tck=$(getconf CLK_TCK)

"$build_dir/bench/loggen" -n "$lines" -format json -days 1 -start "$(date +%F)" -o "$work/log.json"
pace="as fast as taken"
[[ $rate == 0 ]] || pace="paced at $rate lines/s"
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $lines lines, $pace"

# Context switches of every thread of PID so far: "all voluntary".
ctxt() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(non)?voluntary_ctxt_switches/ {n += $2} /^voluntary/ {v += $2}
         END {print n + 0, v + 0}'
}
# CPU clock ticks (user and system, every thread) of PID so far. The command
# name in field 2 has no spaces here, so the fields split plainly.
cpu_ticks() { awk '{print $14 + $15}' /proc/"$1"/stat; }

run_once() {  # binary threads -> prints "rate stored cs_per_1k vol_per_1k cpu_per_100k"
  local bin=$1 threads=$2 db="$work/main.db" sock="$work/kv.sock" out="$work/listen.out"
  rm -f "$db" "$db"-wal "$db"-shm "$out"
  "$bin" listen -db "$db" -sock "$sock" -detail=false -dns "$dns" >"$out" 2>"$work/listen.err" &
  local pid=$!
  for _ in $(seq 200); do grep -q 'unix:' "$out" 2>/dev/null && break; sleep 0.05; done
  sleep 0.2  # its threads started and settled
  local t0 t1 cs0 cs1 vol0 vol1 cpu0 cpu1
  read -r cs0 vol0 < <(ctxt "$pid")
  cpu0=$(cpu_ticks "$pid")
  t0=$(date +%s.%N)
  "$send" -sock "$sock" -threads "$threads" -rate "$rate" "$work/log.json" >/dev/null
  read -r cs1 vol1 < <(ctxt "$pid")
  cpu1=$(cpu_ticks "$pid")
  kill -TERM "$pid"
  wait "$pid" || { echo "listen failed:" >&2; cat "$work/listen.err" >&2; exit 1; }
  t1=$(date +%s.%N)
  local stored
  stored=$(python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT COALESCE(SUM(request),0) FROM metric_day").fetchone()[0])' "$db")
  python3 -c 'import sys
n, t0, t1, stored, cs, vol, ticks, tck = sys.argv[1:]
n = int(n)
print(round(n / (float(t1) - float(t0))), stored, f"{int(cs) * 1000 / n:.0f}",
      f"{int(vol) * 1000 / n:.0f}", f"{int(ticks) / int(tck) * 100000 / n:.2f}")' \
    "$lines" "$t0" "$t1" "$stored" "$((cs1 - cs0))" "$((vol1 - vol0))" "$((cpu1 - cpu0))" "$tck"
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

printf '%-8s %-40s %10s %8s %8s %9s %12s %s\n' senders binary lines/s cs/1k vol/1k cpu/100k \
  stored "runs (lines/s cs/1k vol/1k cpu/100k)"
for threads in $threads_list; do
  declare -A rates=() css=() vols=() cpus=() stored_all=() detail=()
  for _ in $(seq "$runs"); do
    for b in $bins; do
      read -r r stored cs vol cpu < <(run_once "$b" "$threads")
      rates[$b]+=" $r"
      css[$b]+=" $cs"
      vols[$b]+=" $vol"
      cpus[$b]+=" $cpu"
      stored_all[$b]+=" $stored"
      detail[$b]+=" $r/$cs/$vol/$cpu"
    done
  done
  for b in $bins; do
    lost=""
    for s in ${stored_all[$b]}; do
      [[ $s == "$lines" ]] || lost=" LOST LINES (stored $s of $lines)"
    done
    read -r first _ <<<"${stored_all[$b]}"
    # shellcheck disable=SC2086 # the lists split into values
    printf '%-8s %-40s %10s %8s %8s %9s %12s%s%s\n' "$threads" "$b" "$(median ${rates[$b]})" \
      "$(median ${css[$b]})" "$(median ${vols[$b]})" "$(median ${cpus[$b]})" "$first" \
      "${detail[$b]}" "$lost"
  done
  unset rates css vols cpus stored_all detail
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
