#!/usr/bin/env bash
# The ClickHouse detail store beside the SQLite detail files on the same day
# of rows: the insert rate, the log search's first page (unfiltered, uri, ip
# and status filters) and a 20,000-row export, as ratios SQLite/ClickHouse.
#
#   bench/clickhouse_bench.sh [-n LINES] [-r ROUNDS] [-k DIR]
#
#   -n LINES   requests of the day (default 5000000)
#   -r ROUNDS  timed requests of each kind per store, alternating (default 5)
#   -k DIR     keep (and reuse) the databases in DIR
#
# Generates one day with bench/loggen, replays it twice (-detail: SQLite
# files; -detail-store: a clickhouse-server of its own on loopback ports,
# started here from tests/support/clickhouse/), and serves both. The insert
# rate is ClickHouse's own for the spooled batches: rows / the time from the
# replay's start to the last row stored. Each request is timed with curl,
# SQLite and ClickHouse alternating, medians reported. Needs curl, python3,
# clickhouse-server (scripts/setup.sh --test).
set -euo pipefail
cd "$(dirname "$0")/.."

lines=5000000
rounds=5
keep=""
while (($#)); do
  case "$1" in
    -n) lines=$2; shift 2 ;;
    -r) rounds=$2; shift 2 ;;
    -k) keep=$2; shift 2 ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
source bench/lib.sh
kv_need curl python3 clickhouse-server
kv_build loggen
gen=$(realpath "$build_dir/bench/loggen")
kv_workdir "$keep" kv-chbench
pids=()
trap 'kv_stop_all; [[ -z $keep ]] && rm -rf "$work"; true' EXIT
export TZ=Asia/Shanghai
day=2025-03-07
date_int=${day//-/}

echo "load: $(uptime)"
ch_http=$(free_port)
ch_tcp=$(free_port)
mkdir -p "$work/ch"
src=tests/support/clickhouse
sed -e "s#@DIR@#$work/ch#g" -e "s#@HTTP_PORT@#$ch_http#" -e "s#@TCP_PORT@#$ch_tcp#" \
  -e "s#@REMOTE_SERVERS@##" "$src/config.xml" >"$work/ch/config.xml"
cp "$src/users.xml" "$work/ch/users.xml"
clickhouse-server --config-file="$work/ch/config.xml" >"$work/ch/server.log" 2>&1 &
pids+=($!)
wait_http "http://127.0.0.1:$ch_http/?query=SELECT%201"
chq() { curl -s "http://127.0.0.1:$ch_http/" --data-binary "$1"; }
store="clickhouse://127.0.0.1:$ch_http/bench"

if [[ ! -f $work/sqlite/detail-$date_int.db ]]; then
  echo "== generating $lines requests of $day" >&2
  "$gen" -n "$lines" -days 1 -start "$day" -o "$work/day.log"
  mkdir -p "$work/sqlite" "$work/ch_main"
  t0=$(date +%s.%N)
  "$kv" replay -db "$work/sqlite/main.db" -detail -site bench "$work/day.log" >/dev/null
  t1=$(date +%s.%N)
  "$kv" replay -db "$work/ch_main/main.db" -detail-store "$store" -site bench "$work/day.log" >/dev/null
  t2=$(date +%s.%N)
  rm -f "$work/day.log"
  rows=$(chq "SELECT count() FROM bench.requests")
  printf 'replay -detail (SQLite files): %.1f s; replay -detail-store (ClickHouse, until every row is stored): %.1f s\n' \
    "$(echo "$t1 - $t0" | bc)" "$(echo "$t2 - $t1" | bc)"
  printf 'ClickHouse rows %s, %.0f rows/s end to end\n' "$rows" "$(echo "$rows / ($t2 - $t1)" | bc -l)"
fi
echo "SQLite file: $(du -m "$work/sqlite/detail-$date_int.db" | cut -f1) MiB; ClickHouse: $(chq "SELECT round(sum(bytes_on_disk)/1048576) FROM system.parts WHERE database='bench' AND active") MiB"

serve() {  # dir, extra flags...; prints the port
  local port
  port=$(free_port)
  "$kv" serve -db "$1/main.db" -detail-dir "$1" -addr "127.0.0.1:$port" "${@:2}" >"$1/serve.out" 2>&1 &
  pids+=($!)
  echo "$port"
}
p_sq=$(serve "$work/sqlite")
p_ch=$(serve "$work/ch_main" -detail-store "$store")
wait_http "http://127.0.0.1:$p_sq/api/health"
wait_http "http://127.0.0.1:$p_ch/api/health"
t_sq=$(kv_token "http://127.0.0.1:$p_sq" bench-secret)
t_ch=$(kv_token "http://127.0.0.1:$p_ch" bench-secret)

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
compare() {  # name, path
  local name=$1 path=$2 i sq=() ch=()
  for ((i = 0; i < rounds; i++)); do
    sq+=("$(curl -s -o /dev/null -w '%{time_total}' -H "X-Kestrovan-Token: $t_sq" "http://127.0.0.1:$p_sq$path")")
    ch+=("$(curl -s -o /dev/null -w '%{time_total}' -H "X-Kestrovan-Token: $t_ch" "http://127.0.0.1:$p_ch$path")")
  done
  local ms mc
  ms=$(printf '%s\n' "${sq[@]}" | median)
  mc=$(printf '%s\n' "${ch[@]}" | median)
  printf '%-26s SQLite %8.3f s   ClickHouse %8.3f s   SQLite/ClickHouse %6.1f\n' "$name" "$ms" "$mc" \
    "$(echo "$ms / $mc" | bc -l)"
}
base="/api/logs?site_id=1&date=$day&page=1&size=50"
echo "== medians of $rounds, alternating"
compare "first page, unfiltered" "$base"
compare "first page, uri contains" "$base&uri=help"
compare "first page, ip prefix" "$base&ip=157."
compare "first page, status 404" "$base&status=404"
compare "export, 20000 rows" "/api/export?kind=logs&site_id=1&date=$day"
echo "load: $(uptime)"
