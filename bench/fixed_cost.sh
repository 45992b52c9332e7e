#!/usr/bin/env bash
# The fixed cost of a `kestrovan replay` run (process start, opening and
# creating the database, the crawler matcher, the last flush, closing) next
# to the rate on a whole file, for two executables in the same run.
#
#   bench/fixed_cost.sh OLD NEW [-n LINES] [-r RUNS] [-k DIR]
#
#   OLD, NEW  the two kestrovan executables (e.g. a copy of main's build and
#             build/kestrovan)
#   -n LINES  lines of the whole-file log (default 400000)
#   -r RUNS   runs of each case per executable, alternating (default 15 for
#             the fixed cost, a fifth of that, at least 3, for the file)
#   -k DIR    work in DIR and keep the logs and databases there
#
# The cases, each into a fresh database directory:
#   start     a replay of a file that does not exist (fails before the
#             database): process start and exit alone
#   empty     a replay of an empty file: start, a new database, closing
#   one-line  a replay of a one-line file: the fixed cost of a run
#   file      a replay of LINES generated lines (build/bench/loggen, nginx's
#             combined format, 3 days)
# Each run is timed by the wall clock around the process and by its user +
# system seconds; medians are printed with NEW/OLD ratios. The
# load average is printed at the start and the end: on a busy machine read
# the ratios, which pair runs taken at the same time.
set -euo pipefail
cd "$(dirname "$0")/.."

(($# >= 2)) || { sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
old=$(realpath "$1")
new=$(realpath "$2")
shift 2
lines=400000
runs=15
keep=""
while (($#)); do
  case "$1" in
    -n) lines=$2; shift 2 ;;
    -r) runs=$2; shift 2 ;;
    -k) keep=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

source bench/lib.sh
kv_build loggen
loggen=$(realpath "$build_dir/bench/loggen")

kv_workdir "$keep" kv-fixed
export TZ=Asia/Shanghai
load() { cut -d' ' -f1-3 /proc/loadavg; }

: >"$work/empty.log"
echo '1.2.3.4 - - [10/Dec/2026:10:00:00 +0800] "GET /a HTTP/1.1" 200 12 "-" "Mozilla/5.0 (X11; Linux x86_64)"' \
  >"$work/one.log"
[[ -s $work/file.log ]] || "$loggen" -n "$lines" -days 3 -format combined -o "$work/file.log"
cat "$work/file.log" >/dev/null # into the page cache

# measure WHICH CASE EXE LOG: one run; appends "wall cpu" (seconds) to
# $work/CASE.WHICH. The process is timed from a small Python parent: its
# monotonic clock around the child and the child's rusage (microseconds, where
# GNU time rounds to hundredths).
measure() {
  local which=$1 case=$2 exe=$3 log=$4
  rm -rf "$work/db-$which"
  python3 - "$exe" replay -db "$work/db-$which/main.db" "$log" >>"$work/$case.$which" <<'EOF'
import resource, subprocess, sys, time
def cpu():
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime
c0 = cpu()  # the interpreter may have reaped children of its own already
t0 = time.monotonic()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
wall = time.monotonic() - t0
print(f"{wall:.6f} {cpu() - c0:.6f}")
EOF
}

median() { # FILE FIELD
  sort -g -k"$2,$2" "$1" | awk -v f="$2" '{ v[NR] = $f } END { print v[int((NR + 1) / 2)] }'
}

echo "old: $old"
echo "new: $new"
echo "machine: $(nproc) processors, load average $(load) at start"
rm -f "$work"/*.old "$work"/*.new
for case in start empty one-line; do
  case $case in
    start) log=$work/missing.log ;;
    empty) log=$work/empty.log ;;
    one-line) log=$work/one.log ;;
  esac
  for ((i = 0; i < runs; i++)); do
    measure old "$case" "$old" "$log"
    measure new "$case" "$new" "$log"
  done
done
file_runs=$((runs / 5 > 3 ? runs / 5 : 3))
for ((i = 0; i < file_runs; i++)); do
  measure old file "$old" "$work/file.log"
  measure new file "$new" "$work/file.log"
done

printf "\n  %-22s %10s %10s %10s %10s %8s %8s\n" "median of runs" "old wall" "new wall" \
  "old cpu" "new cpu" "wall" "cpu"
for case in start empty one-line file; do
  ow=$(median "$work/$case.old" 1) nw=$(median "$work/$case.new" 1)
  oc=$(median "$work/$case.old" 2) nc=$(median "$work/$case.new" 2)
  awk -v c="$case" -v ow="$ow" -v nw="$nw" -v oc="$oc" -v nc="$nc" 'BEGIN {
    printf "  %-22s %8.1f ms %7.1f ms %7.1f ms %7.1f ms %8.3f %8.3f\n", c, ow * 1000, nw * 1000,
      oc * 1000, nc * 1000, nw / ow, (oc > 0 ? nc / oc : 0) }'
done
awk -v n="$lines" -v ow="$(median "$work/file.old" 1)" -v nw="$(median "$work/file.new" 1)" 'BEGIN {
  printf "\n  %d-line file: old %.0f lines/s, new %.0f lines/s (wall, start-up included)\n", n,
    n / ow, n / nw }'
echo "  load average $(load) at the end"
