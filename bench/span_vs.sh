#!/usr/bin/env bash
# p50/p99 of the range and overview endpoints for two executables serving one
# database, in alternating wrk rounds: the database of SITES sites x DAYS days
# is written by NEW (so it holds the day sets), then OLD and NEW serve it side
# by side and each request is measured on one, then the other, ROUNDS times.
#
#   bench/span_vs.sh -old PATH [-new PATH] [-s SITES] [-d DAYS] [-n LINES] [-r ROUNDS] [-t SECONDS]
#
#   -old PATH   the executable before (required)
#   -new PATH   the executable after (default: build/kestrovan)
#   -s SITES    sites (default 10), -d DAYS days ending today (default 90),
#   -n LINES    lines per site (default 100000), -r ROUNDS (default 3),
#   -t SECONDS  each wrk run (default 4; 2 threads, 8 connections)
# Printed: the median over the rounds of each executable's p99 per request,
# and their ratio new/old, with the machine's load before and after.
set -euo pipefail
cd "$(dirname "$0")/.."
old= new= sites=10 days=90 lines=100000 rounds=3 secs=4
while (($#)); do
  case "$1" in
    -old) old=$2; shift 2 ;;
    -new) new=$2; shift 2 ;;
    -s) sites=$2; shift 2 ;;
    -d) days=$2; shift 2 ;;
    -n) lines=$2; shift 2 ;;
    -r) rounds=$2; shift 2 ;;
    -t) secs=$2; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
[[ -n $old ]] || { echo "-old PATH is required" >&2; exit 2; }
source bench/lib.sh
kv_need wrk
export TZ=${TZ:-Asia/Shanghai}
kv_build loggen
new=${new:-$kv}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

today=$(date +%F)
start=$(date -d "$today -$((days - 1)) days" +%F)
month=$(date -d "$today -29 days" +%F)
for ((k = 1; k <= sites; k++)); do
  "$build_dir/bench/loggen" -n "$lines" -days "$days" -start "$start" -seed "$k" -o "$work/s.log"
  "$new" replay -db "$work/main.db" -site "site$k.example" "$work/s.log" >/dev/null 2>&1
done
rm -f "$work/s.log"

declare -A port token
for who in old new; do
  exe=$old; [[ $who == new ]] && exe=$new
  port[$who]=$(free_port)
  "$exe" serve -db "$work/main.db" -addr "127.0.0.1:${port[$who]}" >"$work/$who.out" 2>&1 &
  pids+=($!)
  wait_http "http://127.0.0.1:${port[$who]}/api/health"
  token[$who]=$(kv_token "http://127.0.0.1:${port[$who]}" bench-password)
done

requests=(
  "/api/range?site_id=3&from=$month&to=$today&compare=prevday"
  "/api/range?from=$month&to=$today&compare=prevweek"
  "/api/range?from=$today&to=$today&compare=prevday"
  "/api/overview?days=30"
  "/api/overview?days=7"
)
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $sites sites x $days days x $lines lines"
printf '%-62s %12s %12s %7s\n' request "old p99 ms" "new p99 ms" ratio
for path in "${requests[@]}"; do
  declare -A p99s=([old]="" [new]="")
  for ((r = 1; r <= rounds; r++)); do
    for who in old new; do
      out=$(wrk -t2 -c8 -d"${secs}s" --latency -H "Cookie: kv_token=${token[$who]}" \
        "http://127.0.0.1:${port[$who]}$path")
      if grep -q 'Non-2xx' <<<"$out"; then echo "error replies from $who for $path" >&2; exit 1; fi
      p99s[$who]+=" $(awk '$1 == "99%" {print $2}' <<<"$out")"
    done
  done
  python3 - "${path//$today/TODAY}" "${p99s[old]}" "${p99s[new]}" <<'PY'
import statistics, sys
def ms(v):
    return float(v[:-2]) if v.endswith("ms") else float(v[:-2]) / 1000 if v.endswith("us") else float(v[:-1]) * 1000
o = statistics.median(ms(v) for v in sys.argv[2].split())
n = statistics.median(ms(v) for v in sys.argv[3].split())
print("%-62s %12.1f %12.1f %7.2f" % (sys.argv[1], o, n, n / o))
PY
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
