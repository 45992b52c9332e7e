#!/usr/bin/env bash
# The log search and the log export on one big day of detail rows.
#
#   bench/detail_bench.sh [-n LINES] [-d SECONDS] [-c CONNECTIONS] [-k DIR]
#
#   -n LINES        requests of the day (default 5000000)
#   -d SECONDS      wrk duration per search (default 20)
#   -c CONNECTIONS  wrk connections (default 8)
#   -k DIR          keep (and reuse) the databases in DIR instead of a
#                   temporary directory; a second run skips the replay
#
# Builds one day with bench/loggen and `kestrovan replay -detail` (TZ
# Asia/Shanghai, the zone of the generated times), starts `kestrovan serve`
# on 127.0.0.1, logs in, and measures with wrk the first page (size 50) of
# the search unfiltered and with a URL, an IP-prefix and a status filter:
# requests/s, p50 and p99. First, on the idle server, the 20,000-row export:
# wall time, bytes, and the server's peak resident memory (VmHWM) before and
# after. Last, the query
# plans SQLite chooses for the count and the page, and the time of the count
# alone. Needs wrk (scripts/setup.sh --bench), curl, sqlite3, python3.
set -euo pipefail
cd "$(dirname "$0")/.."

lines=5000000
duration=20
conns=8
keep=""
while (($#)); do
  case "$1" in
    -n) lines=$2; shift 2 ;;
    -d) duration=$2; shift 2 ;;
    -c) conns=$2; shift 2 ;;
    -k) keep=$2; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
source bench/lib.sh
kv_need wrk curl sqlite3 python3

kv_build loggen
gen=$(realpath "$build_dir/bench/loggen")
if [[ -n $keep ]]; then
  work=$keep
  mkdir -p "$work"
else
  work=$(mktemp -d)
fi
server_pid=""
cleanup() {
  # Under set -e a failing last command here would end the script with the
  # server's signal status: a run that went well must exit 0.
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  [[ -z $keep ]] && rm -rf "$work"
  return 0
}
trap cleanup EXIT
export TZ=Asia/Shanghai
day=2025-03-07
date_int=${day//-/}

if [[ ! -f $work/detail-$date_int.db ]]; then
  echo "== generating $lines requests of $day and replaying them with -detail" >&2
  "$gen" -n "$lines" -days 1 -start "$day" -o "$work/day.log"
  t0=$(date +%s.%N)
  "$kv" replay -db "$work/main.db" -detail -site bench "$work/day.log" >/dev/null
  t1=$(date +%s.%N)
  rm -f "$work/day.log"
  printf 'replay -detail: %.1f s\n' "$(echo "$t1 - $t0" | bc)"
fi
rows=$(sqlite3 "$work/detail-$date_int.db" "SELECT COUNT(*) FROM detail_access")
size=$(du -m "$work/detail-$date_int.db" | cut -f1)
echo "detail rows: $rows, file: ${size} MiB"

port=$(free_port)
"$kv" serve -db "$work/main.db" -detail-dir "$work" -addr "127.0.0.1:$port" >"$work/serve.out" 2>&1 &
server_pid=$!
wait_http "http://127.0.0.1:$port/api/health"
token=$(kv_token "http://127.0.0.1:$port" bench-secret)
auth="X-Kestrovan-Token: $token"
base="http://127.0.0.1:$port/api/logs?site_id=1&date=$day&page=1&size=50"

search() {  # name, extra query
  local name=$1 query=$2
  local out
  out=$(curl -s -H "$auth" "$base$query" | python3 -c 'import json,sys; print(json.load(sys.stdin).get("total"))')
  local res
  res=$(wrk -t2 -c"$conns" -d"${duration}s" --timeout 120s --latency -H "$auth" "$base$query" 2>&1)
  local rps p50 p99 errors
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$res")
  p50=$(awk '$1=="50%" {print $2}' <<<"$res")
  p99=$(awk '$1=="99%" {print $2}' <<<"$res")
  errors=$(grep -E 'Non-2xx|Socket errors' <<<"$res" | tr '\n' ' ' || true)
  printf '%-22s total=%-9s req/s=%-8s p50=%-9s p99=%-9s %s\n' "$name" "$out" "$rps" "$p50" "$p99" "$errors"
}

echo "== export of 20000 rows"
hwm() { awk '/VmHWM/ {print $2 " " $3}' "/proc/$server_pid/status"; }
echo "server peak RSS before: $(hwm)"
t=$(curl -s -o "$work/export.csv" -w '%{time_total} %{size_download}' -H "$auth" \
  "http://127.0.0.1:$port/api/export?kind=logs&site_id=1&date=$day")
echo "export: ${t% *} s, ${t#* } bytes, $(($(wc -l <"$work/export.csv") - 1)) rows"
echo "server peak RSS after: $(hwm)"

echo "== first page, $conns connections, ${duration}s each"
search "unfiltered" ""
search "uri contains" "&uri=help"
search "ip prefix" "&ip=157."
search "status 404" "&status=404"

echo "== query plans"
lo=$(python3 -c "import time; print(int(time.mktime(time.strptime('$day','%Y-%m-%d'))))")
hi=$((lo + 86400))
joins="LEFT JOIN sdb.dict_uri u ON u.id=d.uri_id LEFT JOIN sdb.dict_ip i ON i.id=d.ip_id LEFT JOIN sdb.dict_method m ON m.id=d.method_id"
where="d.site_id=1 AND d.ts>=$lo AND d.ts<$hi"
plan() {  # name, sql: the plan, then the run's wall and CPU time (sqlite3 .timer)
  echo "-- $1"
  sqlite3 -cmd "ATTACH '$work/main.db' AS sdb" "$work/detail-$date_int.db" "EXPLAIN QUERY PLAN $2"
  printf '.timer on\n%s;\n' "$2" |
    sqlite3 -cmd "ATTACH '$work/main.db' AS sdb" "$work/detail-$date_int.db" | grep 'Run Time'
}
plan "count, unfiltered, three joins" "SELECT COUNT(*) FROM detail_access d $joins WHERE $where"
plan "count, unfiltered, no join (as served)" "SELECT COUNT(*) FROM detail_access d WHERE $where"
plan "page, unfiltered" "SELECT d.id FROM detail_access d $joins WHERE $where ORDER BY d.ts DESC, d.id DESC LIMIT 50"
plan "count, uri contains" "SELECT COUNT(*) FROM detail_access d LEFT JOIN sdb.dict_uri u ON u.id=d.uri_id WHERE $where AND u.val LIKE '%help%'"
plan "page, uri contains" "SELECT d.id FROM detail_access d $joins WHERE $where AND u.val LIKE '%help%' ORDER BY d.ts DESC, d.id DESC LIMIT 50"
plan "count, ip prefix" "SELECT COUNT(*) FROM detail_access d LEFT JOIN sdb.dict_ip i ON i.id=d.ip_id WHERE $where AND i.val LIKE '157.%'"
plan "count, status" "SELECT COUNT(*) FROM detail_access d WHERE $where AND d.status='404'"
plan "count capped at 10001" "SELECT COUNT(*) FROM (SELECT 1 FROM detail_access d WHERE $where LIMIT 10001)"
