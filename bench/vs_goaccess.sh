#!/usr/bin/env bash
# Ingestion speed and memory of `kestrovan replay` next to GoAccess on the
# same generated access log, measured from outside the processes.
#
#   bench/vs_goaccess.sh [-n LINES] [-r RUNS] [-k DIR] [--quick]
#
#   -n LINES  lines of the main log (default 2000000)
#   -r RUNS   runs of each command, alternating (default 3); medians are shown
#   -k DIR    work in DIR and keep the logs and databases there
#   --quick   only the main comparison (no detail/JSON/gzip/growth runs)
#
# The logs come from build/bench/loggen (deterministic, nginx's combined
# format unless said otherwise, 3 days, times at +0800). kestrovan replays
# into a fresh database each run; GoAccess writes a JSON report:
#   goaccess LOG --log-format=COMBINED --no-global-config --no-progress -o report.json
# Each run is timed by the wall clock around the process, and measured by
# /usr/bin/time -v (CPU seconds, peak resident memory). "lines/s" is lines
# over wall seconds, start-up included; "lines/cpu-s" is lines over user +
# system seconds, which a busy machine disturbs less. Installs GoAccess and
# GNU time (Debian packages goaccess, time) when missing, and builds when the
# executables are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

lines=2000000
runs=3
keep=""
quick=0
while (($#)); do
  case "$1" in
    -n) lines=$2; shift 2 ;;
    -r) runs=$2; shift 2 ;;
    -k) keep=$2; shift 2 ;;
    --quick) quick=1; shift ;;
    -h|--help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done

# ---- What the benchmark needs ----

source bench/lib.sh
need=()
command -v goaccess >/dev/null || need+=(goaccess)
[[ -x /usr/bin/time ]] || need+=(time)
command -v gzip >/dev/null || need+=(gzip)
if ((${#need[@]})); then
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  echo "installing: ${need[*]}" >&2
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
kv_build loggen
loggen=$(realpath "$build_dir/bench/loggen")

kv_workdir "$keep" kv-bench
# The log's times are written at +0800; the same zone gives the same dates.
export TZ=Asia/Shanghai

# ---- Measuring ----

# measure NAME CMD...: runs CMD once; appends "wall cpu rss_kb" to $work/NAME.runs.
measure() {
  local name=$1
  shift
  local t0 t1
  t0=$(date +%s%N)
  if ! /usr/bin/time -v -o "$work/time.out" "$@" >"$work/cmd.out" 2>"$work/cmd.err"; then
    echo "failed: $*" >&2
    tail -5 "$work/cmd.err" >&2
    exit 1
  fi
  t1=$(date +%s%N)
  awk -v wall="$(((t1 - t0) / 1000))" '
    /User time \(seconds\)/ { cpu += $NF }
    /System time \(seconds\)/ { cpu += $NF }
    /Maximum resident set size/ { rss = $NF }
    END { printf "%.6f %.2f %d\n", wall / 1e6, cpu, rss }' "$work/time.out" >>"$work/$name.runs"
}

# median NAME FIELD: the median of one column (1 wall, 2 cpu, 3 rss) of NAME's runs.
median() {
  sort -g -k"$2,$2" "$work/$1.runs" | awk -v f="$2" '{ v[NR] = $f } END { print v[int((NR + 1) / 2)] }'
}

fresh_db() { rm -rf "$work/db"; mkdir -p "$work/db"; }

kestrovan_replay() { # NAME LOG [FLAGS...]
  local name=$1 log=$2
  shift 2
  fresh_db
  measure "$name" "$kv" replay -db "$work/db/main.db" "$@" "$log"
}

goaccess_report() { # NAME LOG
  rm -f "$work/report.json"
  measure "$1" goaccess "$2" --log-format=COMBINED --no-global-config --no-progress -o "$work/report.json"
}

# row LABEL NAME LINES: one line of the results table.
row() {
  local wall cpu rss
  wall=$(median "$2" 1)
  cpu=$(median "$2" 2)
  rss=$(median "$2" 3)
  awk -v label="$1" -v n="$3" -v wall="$wall" -v cpu="$cpu" -v rss="$rss" 'BEGIN {
    printf "  %-34s %12.0f %12.0f %9.1f s %9.1f MB\n", label, n / wall, (cpu > 0 ? n / cpu : 0), wall, rss / 1024 }'
}

header() {
  printf "  %-34s %12s %12s %11s %12s\n" "" "lines/s" "lines/cpu-s" "wall" "peak RSS"
}

gen() { # FILE LINES [FORMAT]
  [[ -s $1 ]] || "$loggen" -n "$2" -days 3 -format "${3:-combined}" -o "$1"
}

load() { cut -d' ' -f1-3 /proc/loadavg; }

# ---- The runs ----

echo "$("$kv" version 2>/dev/null | head -1) vs $(goaccess --version | head -1)"
echo "machine: $(nproc) processors, load average $(load) at start"
log="$work/access-$lines.log"
gen "$log" "$lines"
echo "log: $lines lines, $(($(stat -c %s "$log") / 1048576)) MB, combined format, 3 days"
cat "$log" >/dev/null # into the page cache before the first timed run

rm -f "$work"/*.runs
for ((i = 1; i <= runs; i++)); do
  kestrovan_replay kestrovan "$log"
  goaccess_report goaccess "$log"
done

echo
echo "Same log, $runs runs each, alternating; medians:"
header
row "kestrovan replay" kestrovan "$lines"
row "goaccess -o report.json" goaccess "$lines"
awk -v kw="$(median kestrovan 1)" -v gw="$(median goaccess 1)" \
    -v kc="$(median kestrovan 2)" -v gc="$(median goaccess 2)" \
    -v kr="$(median kestrovan 3)" -v gr="$(median goaccess 3)" 'BEGIN {
  printf "  %-34s %11.1fx %11.1fx %11s %11.2fx\n", "ratio kestrovan / GoAccess", gw / kw, gc / kc, "", kr / gr }'

if ((quick)); then
  echo "load average $(load) at end"
  exit 0
fi

# Variants of the replay, each on a log of the same size.
json_log="$work/access-$lines.json.log"
gen "$json_log" "$lines" json
gz_log="$log.gz"
[[ -s $gz_log ]] || gzip -1 -c "$log" >"$gz_log"
for ((i = 1; i <= runs; i++)); do
  kestrovan_replay detail "$log" -detail
  kestrovan_replay json "$json_log"
  kestrovan_replay gzip "$gz_log"
done
echo
echo "Replay variants on $lines lines, medians of $runs runs:"
header
row "plain (as above)" kestrovan "$lines"
row "-detail (a row per request)" detail "$lines"
row "JSON lines" json "$lines"
row "gzip file" gzip "$lines"

# Growth: 1 million against 10 million lines of the same traffic.
small="$work/access-1000000.log"
big="$work/access-10000000.log"
gen "$small" 1000000
gen "$big" 10000000
for ((i = 1; i <= runs; i++)); do
  kestrovan_replay m1 "$small"
  kestrovan_replay m10 "$big"
done
echo
echo "Growth, medians of $runs runs:"
header
row "1 million lines" m1 1000000
row "10 million lines" m10 10000000
awk -v a="$(median m1 1)" -v b="$(median m10 1)" -v ra="$(median m1 3)" -v rb="$(median m10 3)" 'BEGIN {
  printf "  10M / 1M: time %.1fx, peak RSS %.2fx\n", b / a, rb / ra }'
echo "load average $(load) at end"
