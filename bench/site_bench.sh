#!/usr/bin/env bash
# Latency of the site analysis endpoints on a database of many days and sites,
# and the query plan of every statement behind them.
#
#   bench/site_bench.sh [-s SITES] [-d DAYS] [-n LINES] [-c CONNS] [-t SECONDS] [-db PATH]
#
#   -s SITES    sites (default 10), each replayed from its own generated log
#   -d DAYS     days ending today (default 90)
#   -n LINES    lines per site (default 300000: every minute of every day has rows)
#   -c CONNS    concurrent connections of wrk (default 8)
#   -t SECONDS  duration of each wrk run (default 10)
#   -db PATH    keep the database at PATH; an existing one is used as it is
#               (generated with the same -d on the same day), without a replay
#
# The logs come from build/bench/loggen (times in +0800, so TZ defaults to
# Asia/Shanghai) and are stored by `kestrovan replay`, one run per site. Then
# `kestrovan serve` answers on 127.0.0.1, the first password is set, and wrk
# (2 threads, CONNS connections, the login cookie) measures each request.
# Printed: p50 and p99 latency and requests per second per request, then
# EXPLAIN QUERY PLAN of each statement with the values of site 3 and today.
# wrk comes with scripts/setup.sh --bench. wrk and the server share the
# machine's cores, so the figures are those of a loaded machine.
set -euo pipefail
cd "$(dirname "$0")/.."

sites=10
days=90
lines=300000
conns=8
secs=10
keep_db=
while (($#)); do
  case "$1" in
    -s) sites=$2; shift 2 ;;
    -d) days=$2; shift 2 ;;
    -n) lines=$2; shift 2 ;;
    -c) conns=$2; shift 2 ;;
    -t) secs=$2; shift 2 ;;
    -db) keep_db=$2; shift 2 ;;
    -h|--help) sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
source bench/lib.sh
kv_need wrk

export TZ=${TZ:-Asia/Shanghai}
kv_build loggen
work=$(mktemp -d)
server_pid=
cleanup() {
  # Under set -e a failing last command here would end the script with the
  # server's signal status: a run that went well must exit 0.
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
db=${keep_db:-$work/main.db}

today=$(date +%F)
today_int=${today//-/}
start=$(date -d "$today -$((days - 1)) days" +%F)
month_from=$(date -d "$today -29 days" +%F)
month_from_int=${month_from//-/}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $sites sites x $days days x $lines lines, TZ=$TZ" >&2
t0=$(date +%s)
[[ -e $db ]] && sites=0  # kept from an earlier run
for ((k = 1; k <= sites; k++)); do
  "$build_dir/bench/loggen" -n "$lines" -days "$days" -start "$start" -seed "$k" -o "$work/site$k.log"
  "$kv" replay -db "$db" -site "site$k.example" "$work/site$k.log" >/dev/null 2>"$work/replay.err" ||
    { cat "$work/replay.err" >&2; exit 1; }
  rm -f "$work/site$k.log"
done
echo "replayed in $(($(date +%s) - t0)) s; $(sqlite3 "$db" 'SELECT COUNT(*) FROM metric_minute') minute rows," \
  "$(sqlite3 "$db" 'SELECT COUNT(*) FROM dim_uri') URI rows" >&2

port=$(free_port)
base=http://127.0.0.1:$port
"$kv" serve -db "$db" -addr "127.0.0.1:$port" >"$work/serve.out" 2>&1 &
server_pid=$!
wait_http "$base/api/health"
token=$(kv_token "$base" bench-password)

site=3
requests=(
  "/api/range?site_id=$site&from=$month_from&to=$today&compare=prevday"
  "/api/range?site_id=$site&from=$today&to=$today&compare=prevday"
  "/api/range?from=$month_from&to=$today&compare=prevweek"
  "/api/range?from=$today&to=$today&compare=prevday"
  "/api/periods?from=$month_from&to=$today"
  "/api/site/$site/periods?from=$today&to=$today"
  "/api/site/$site/uris?date=$today&kw=help&limit=100"
  "/api/site/$site/uris?date=$today&order=spider&limit=100"
  "/api/site/$site/summary?date=$today"
)
printf '%-72s %9s %9s %9s\n' request p50 p99 req/s
for path in "${requests[@]}"; do
  out=$(wrk -t2 -c"$conns" -d"${secs}s" --latency -H "Cookie: kv_token=$token" "$base$path")
  if grep -q 'Non-2xx' <<<"$out"; then echo "error replies for $path" >&2; exit 1; fi
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  rps=$(awk '$1 == "Requests/sec:" {print $2}' <<<"$out")
  printf '%-72s %9s %9s %9s\n' "${path//$today/TODAY}" "$p50" "$p99" "$rps"
done

echo
echo "query plans (site $site, today $today_int, 30 days from $month_from_int):"
sm="SUM(request) AS request, SUM(page_request) AS page_request, SUM(sent_bytes) AS sent_bytes,
    SUM(recv_bytes) AS recv_bytes, SUM(pc) AS pc, SUM(mobile) AS mobile, SUM(method_get) AS mget,
    SUM(method_post) AS mpost, SUM(spider) AS spider, SUM(slow) AS slow, MAX(ip_count) AS ip,
    MAX(uv_count) AS uv, SUM(take_sum) AS take_sum, SUM(take_count) AS take_count"
statements=(
  "range minute|SELECT date, hour, minute, $sm FROM metric_minute WHERE date>=$today_int AND date<=$today_int AND site_id=$site GROUP BY date, hour, minute ORDER BY date, hour, minute"
  "range minute, all sites|SELECT date, hour, minute, $sm FROM metric_minute WHERE date>=$today_int AND date<=$today_int GROUP BY date, hour, minute ORDER BY date, hour, minute"
  "range hour|SELECT date, hour, minute, $sm FROM metric_minute WHERE date>=$month_from_int AND date<=$today_int AND site_id=$site GROUP BY date, hour ORDER BY date, hour"
  "range day A|SELECT date, request, page_request, pv, spider_request, slow_count, sent_bytes, recv_bytes, unique_ip, unique_uv FROM metric_day WHERE date>=$month_from_int AND date<=$today_int AND site_id=$site ORDER BY date"
  "range day B|SELECT date, SUM(request) AS request, SUM(take_sum) AS take_sum, SUM(take_count) AS take_count FROM metric_minute WHERE date>=$month_from_int AND date<=$today_int AND site_id=$site GROUP BY date"
  "range summary|SELECT COALESCE(SUM(pv),0), COALESCE(SUM(unique_uv),0), COALESCE(SUM(unique_ip),0) FROM metric_day WHERE date>=$month_from_int AND date<=$today_int AND site_id=$site"
  "periods P|SELECT date, SUM(request), SUM(page_request), SUM(pv), SUM(spider_request), SUM(slow_count), SUM(sent_bytes), SUM(recv_bytes), SUM(unique_ip), SUM(unique_uv) FROM metric_day WHERE date>=$month_from_int GROUP BY date ORDER BY date"
  "periods O|SELECT date, SUM(pc), SUM(mobile), SUM(method_get), SUM(method_post) FROM metric_minute WHERE date>=$month_from_int GROUP BY date"
  "periods Q|SELECT d.date AS date, m.val AS val, SUM(d.count) AS count FROM dim_method d JOIN dict_method m ON m.id=d.method_id WHERE d.date>=$month_from_int GROUP BY d.date, m.val"
  "periods H|SELECT hour, $sm FROM metric_minute WHERE date=$today_int AND site_id=$site GROUP BY hour ORDER BY hour"
  "periods day total|SELECT COALESCE(SUM(request),0), COALESCE(SUM(unique_uv),0) FROM metric_day WHERE date=$today_int AND site_id=$site"
  "summary metric|SELECT * FROM metric_day WHERE site_id=$site AND date=$today_int"
  "summary dates|SELECT DISTINCT date FROM metric_day WHERE site_id=$site ORDER BY date DESC LIMIT 60"
  "summary minutes|SELECT COALESCE(SUM(pc),0), COALESCE(SUM(mobile),0), COALESCE(SUM(gzip),0), COALESCE(SUM(slow),0) FROM metric_minute WHERE site_id=$site AND date=$today_int"
  "summary method|SELECT m.val AS name, SUM(d.count) AS count FROM dim_method d JOIN dict_method m ON m.id=d.method_id WHERE d.site_id=$site AND d.date=$today_int GROUP BY d.method_id ORDER BY count DESC"
  "trend day|SELECT date, SUM(request) FROM metric_day WHERE site_id=$site AND date>=$month_from_int GROUP BY date ORDER BY date"
  "trend minute|SELECT hour, minute, request FROM metric_minute WHERE site_id=$site AND date=$today_int ORDER BY hour, minute"
  "uris kw|SELECT u.val AS uri, d.request FROM dim_uri d JOIN dict_uri u ON u.id=d.uri_id WHERE d.site_id=$site AND d.date=$today_int AND u.val LIKE '%help%' ORDER BY d.request DESC LIMIT 100"
  "ips|SELECT i.val AS ip, d.request, COALESCE(sp.name,''), COALESCE(a.val,'') FROM dim_ip d JOIN dict_ip i ON i.id=d.ip_id LEFT JOIN spider sp ON sp.id=d.spider_id LEFT JOIN dict_ua a ON a.id=d.ua_id WHERE d.site_id=$site AND d.date=$today_int AND d.spider>0 ORDER BY d.request DESC LIMIT 100"
  "referers|SELECT COALESCE(f.val,''), SUM(d.request) AS request FROM dim_referer d LEFT JOIN dict_referer f ON f.id=d.referer_id WHERE d.site_id=$site AND d.date=$today_int GROUP BY d.referer_id ORDER BY request DESC LIMIT 200"
  "spiders|SELECT sp.id, SUM(d.total) AS total FROM dim_spider d JOIN spider sp ON sp.id=d.spider_id WHERE d.site_id=$site AND d.date=$today_int GROUP BY d.spider_id ORDER BY total DESC"
  "status|SELECT status, SUM(count) AS count FROM dim_status WHERE site_id=$site AND date>=$month_from_int GROUP BY status ORDER BY count DESC"
  "devices ua|SELECT a.val AS name, SUM(d.count) AS count FROM dim_ua d JOIN dict_ua a ON a.id=d.ua_id WHERE d.site_id=$site AND d.date=$today_int GROUP BY d.ua_id ORDER BY count DESC LIMIT 30"
  "sessions|SELECT x.session_key, i.val, e.val FROM session x LEFT JOIN dict_ip i ON i.id=x.ip_id LEFT JOIN dict_uri e ON e.id=x.in_uri_id WHERE x.site_id=$site AND x.date=$today_int ORDER BY x.request DESC LIMIT 200"
  "missing|SELECT path, count FROM missing_path WHERE site_id=$site AND date=$today_int ORDER BY count DESC LIMIT 500"
  "slow|SELECT x.ts, u.val FROM slow x LEFT JOIN dict_uri u ON u.id=x.uri_id WHERE x.site_id=$site AND x.date=$today_int ORDER BY x.take DESC LIMIT 500"
)
for entry in "${statements[@]}"; do
  echo "-- ${entry%%|*}"
  sqlite3 "$db" "EXPLAIN QUERY PLAN ${entry#*|}" | sed -n '2,$p' | sed 's/^/   /'
done
