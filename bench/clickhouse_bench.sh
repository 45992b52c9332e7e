#!/usr/bin/env bash
# The ClickHouse detail store beside the SQLite detail files on the same day
# of rows: the insert rate, the log search's first page (unfiltered, uri, ip
# and status filters) and a 20,000-row export, as ratios SQLite/ClickHouse.
#
#   bench/clickhouse_bench.sh [-n LINES] [-x COPIES] [-r ROUNDS] [-k DIR]
#
#   -n LINES   requests of the day (default 5000000)
#   -x COPIES  then grow both stores to COPIES times the day by copying its
#              rows inside each store (same texts and times, new row ids:
#              the same rows in both), and measure again (default 1: no copy)
#   -r ROUNDS  timed requests of each kind per store, alternating (default 5)
#   -k DIR     keep (and reuse) the databases in DIR
#
# Generates one day with bench/loggen, replays it twice (-detail: SQLite
# files; -detail-store: a clickhouse-server of its own on loopback ports,
# started here from tests/support/clickhouse/), and serves both. Insert
# rates: each replay's wall time (ClickHouse's until its last row is
# stored), and ClickHouse's own rate for the spooled format (the day's rows
# read back as TabSeparated and inserted again into an empty table in
# inserts of 500,000 rows, as the sender makes them). Each request is timed
# with curl, SQLite and ClickHouse alternating, medians reported; each
# reply body is compared between the two stores once. Needs curl, python3,
# sqlite3, bc, clickhouse-server (scripts/setup.sh --test).
set -euo pipefail
cd "$(dirname "$0")/.."

lines=5000000
copies=1
rounds=5
keep=""
while (($#)); do
  case "$1" in
    -n) lines=$2; shift 2 ;;
    -x) copies=$2; shift 2 ;;
    -r) rounds=$2; shift 2 ;;
    -k) keep=$2; shift 2 ;;
    -h|--help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
source bench/lib.sh
kv_need curl python3 sqlite3 bc clickhouse-server
kv_build loggen
gen=$(realpath "$build_dir/bench/loggen")
kv_workdir "$keep" kv-chbench
pids=()
trap 'kv_stop_all; [[ -z $keep ]] && rm -rf "$work"; true' EXIT
export TZ=Asia/Shanghai
day=2025-03-07
date_int=${day//-/}
sq_file=$work/sqlite/detail-$date_int.db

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
chq() { curl -sS "http://127.0.0.1:$ch_http/" --data-binary "$1"; }
store="clickhouse://127.0.0.1:$ch_http/bench"
secs() { echo "$2 - $1" | bc; }

if [[ ! -f $sq_file ]]; then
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
  printf 'replay -detail (SQLite files): %.1f s, %.0f lines/s\n' "$(secs "$t0" "$t1")" \
    "$(echo "$lines / ($t1 - $t0)" | bc -l)"
  printf 'replay -detail-store (ClickHouse, until every row is stored): %.1f s, %.0f lines/s (%s rows)\n' \
    "$(secs "$t1" "$t2")" "$(echo "$lines / ($t2 - $t1)" | bc -l)" "$rows"
  printf 'replay time SQLite/ClickHouse: %.2f\n' "$(echo "($t1 - $t0) / ($t2 - $t1)" | bc -l)"

  # ClickHouse's own insert rate for the rows as the spool holds them.
  chq "SELECT * FROM bench.requests FORMAT TabSeparated" >"$work/rows.tsv"
  split -l 500000 "$work/rows.tsv" "$work/part."
  rm -f "$work/rows.tsv"
  chq "CREATE TABLE bench.insert_rate AS bench.requests"
  t0=$(date +%s.%N)
  for f in "$work"/part.*; do
    curl -sS --fail "http://127.0.0.1:$ch_http/?query=INSERT%20INTO%20bench.insert_rate%20FORMAT%20TabSeparated" \
      --data-binary "@$f" >/dev/null
  done
  t1=$(date +%s.%N)
  rm -f "$work"/part.*
  printf 'ClickHouse insert of the spooled rows (inserts of 500,000): %.1f s, %.0f rows/s\n' \
    "$(secs "$t0" "$t1")" "$(echo "$(chq "SELECT count() FROM bench.insert_rate") / ($t1 - $t0)" | bc -l)"
  chq "DROP TABLE bench.insert_rate"
fi

sizes() {
  echo "rows: SQLite $(sqlite3 "$sq_file" "SELECT COUNT(*) FROM detail_access"), ClickHouse $(chq "SELECT count() FROM bench.requests")"
  echo "SQLite file: $(du -m "$sq_file" | cut -f1) MiB; ClickHouse: $(chq "SELECT round(sum(bytes_on_disk)/1048576) FROM system.parts WHERE database='bench' AND table='requests' AND active") MiB"
}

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
  local name=$1 path=$2 i sq=() ch=() same
  curl -s -o "$work/sq.body" -H "X-Kestrovan-Token: $t_sq" "http://127.0.0.1:$p_sq$path"
  curl -s -o "$work/ch.body" -H "X-Kestrovan-Token: $t_ch" "http://127.0.0.1:$p_ch$path"
  same=differs
  cmp -s "$work/sq.body" "$work/ch.body" && same=same
  for ((i = 0; i < rounds; i++)); do
    sq+=("$(curl -s -o /dev/null -w '%{time_total}' -H "X-Kestrovan-Token: $t_sq" "http://127.0.0.1:$p_sq$path")")
    ch+=("$(curl -s -o /dev/null -w '%{time_total}' -H "X-Kestrovan-Token: $t_ch" "http://127.0.0.1:$p_ch$path")")
  done
  local ms mc
  ms=$(printf '%s\n' "${sq[@]}" | median)
  mc=$(printf '%s\n' "${ch[@]}" | median)
  printf '%-26s SQLite %8.3f s   ClickHouse %8.3f s   SQLite/ClickHouse %6.1f   reply %s (%s bytes)\n' \
    "$name" "$ms" "$mc" "$(echo "$ms / $mc" | bc -l)" "$same" "$(wc -c <"$work/sq.body")"
}
base="/api/logs?site_id=1&date=$day&page=1&size=50"
measure() {
  sizes
  echo "== medians of $rounds, alternating; load: $(uptime | sed 's/.*load/load/')"
  compare "first page, unfiltered" "$base"
  compare "first page, uri contains" "$base&uri=help"
  compare "first page, ip prefix" "$base&ip=157."
  compare "first page, status 404" "$base&status=404"
  compare "export, 20000 rows" "/api/export?kind=logs&site_id=1&date=$day"
}
measure

if ((copies > 1)); then
  n=$(sqlite3 "$sq_file" "SELECT MAX(id) FROM detail_access")
  have=$(chq "SELECT count() FROM bench.requests")
  if ((have < n * copies)); then
    echo "== growing both stores to $copies copies of the day ($((n * copies)) rows)" >&2
    cols="ts, site_id, ip_id, uri_id, referer_id, ua_id, method_id, status, sent_bytes, recv_bytes, take_ms, is_page, is_spider, is_fake, is_slow, spider_id, device, browser"
    t0=$(date +%s.%N)
    {
      echo "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF; DROP INDEX IF EXISTS idx_detail_ts;"
      for ((i = have / n; i < copies; i++)); do
        echo "INSERT INTO detail_access (id, $cols) SELECT id + $((i * n)), $cols FROM detail_access WHERE id <= $n ORDER BY id;"
      done
      echo "CREATE INDEX IF NOT EXISTS idx_detail_ts ON detail_access (ts, site_id); PRAGMA wal_checkpoint(TRUNCATE);"
    } | sqlite3 "$sq_file" >/dev/null
    t1=$(date +%s.%N)
    for ((i = have / n; i < copies; i++)); do
      chq "INSERT INTO bench.requests SELECT day, site_id, ts, id + $((i * n)), batch, ip, uri, referer, ua, method, status, sent_bytes, recv_bytes, take_ms, is_page, is_spider, is_fake, is_slow, spider_id, device, browser FROM bench.requests WHERE id <= $n"
    done
    t2=$(date +%s.%N)
    printf 'copies made: SQLite %.0f s, ClickHouse %.0f s\n' "$(secs "$t0" "$t1")" "$(secs "$t1" "$t2")"
  fi
  echo "== $copies copies of the day"
  measure
fi
echo "load: $(uptime)"
